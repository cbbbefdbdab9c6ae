#!/usr/bin/env bash
# The daemon in its container, end to end: builds the image (or reuses it), starts the scripted
# model endpoint on the host, and runs the container with the host's network, a read-only root,
# a fresh workspace and engine home as volumes and a read-only configuration that points at the
# endpoint. Then: the self-check passes in the container; the demo's approval loop (an
# instruction waits for approval, `@approve 1` lets its shell command write into the workspace
# and the instruction ends); a restart of the container continues the same engine session;
# `podman stop` during an approval wait leaves the goodbye line last and no process behind. Prints each check; removes every
# container it made; exits 0 when all passed.
#
#   BUILD_DIR=DIR            a configured build tree with the tests, for the endpoint
#                            (default: build/release, configured like the demo's)
#   CONTAINER_TEST_REUSE=1   uses localhost/zererir:VERSION as it is when it exists
#   --can-run                only tells whether this host can run the test: exits 0, or prints
#                            the reason why not and exits 1
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=scripts/container-common.sh
source "$ROOT/scripts/container-common.sh"

BASE_IMAGE="localhost/zererir-base:bookworm"
UID_IN_IMAGE=10001     # the image's user, owner of the volumes
STEP_DEADLINE=180      # seconds for each awaited step (the engine starts slowly)
STOP_TIMEOUT=60        # seconds podman stop waits before it kills
# A credential that only this test uses: it must reach the endpoint and no layer of the image.
TEST_CREDENTIAL="zererir-container-test-credential-5b1e0c"
SECOND='再说一句话'
THIRD='再写一个 later.txt'

CONTAINERS=()
ENDPOINT_PID=""
WORK=""
WORKSPACE=""
PASSED=""

# ---- can this host run it? ----

why_not() {
  command -v podman >/dev/null || { echo "podman is not installed"; return; }
  command -v jq >/dev/null || { echo "jq is not installed"; return; }
  [ "$(id -u)" -eq 0 ] || { echo "needs root (volumes owned by the image's user $UID_IN_IMAGE)"; return; }
  why_podman_cannot "$BASE_IMAGE"
}

# ---- set-up and clean-up ----

cleanup() {
  local status=$? name
  for name in "${CONTAINERS[@]}"; do podman_ rm -f -t 0 "$name" >/dev/null 2>&1 || true; done
  [ ${#CONTAINERS[@]} -eq 0 ] || say "removed the containers ${CONTAINERS[*]}"
  stop_endpoint "$ENDPOINT_PID"
  remove_work_directory
  exit "$status"
}

# What helps with a failure, after its message (lib.sh calls it).
on_failure() {
  [ -n "$WORK" ] || return 0
  local last=""
  [ ${#CONTAINERS[@]} -eq 0 ] || last=${CONTAINERS[-1]}
  show_failure_context "$WORKSPACE/output.log" "$last" "$WORK/endpoint.log"
}

build_image() {
  VERSION="$(project_version)"
  IMAGE="localhost/zererir:$VERSION"
  if [ "${CONTAINER_TEST_REUSE:-}" = 1 ] && podman_ image exists "$IMAGE"; then
    say "reusing $IMAGE"
  else
    bash "$ROOT/scripts/container-image.sh"
  fi
}

# The conversation: the demo's (a shell command for the first instruction and the closing
# reply), then a reply for the second (after the restart) and a command for the third that is
# never decided.
write_scenario() {
  jq '.replies += [
        [{type: "text", text: "会话还在，我记得 hello.txt。"}],
        [{type: "text", text: "好的，再写一个文件。"},
         {type: "tool_use", name: "Bash",
          input: {command: "echo later > later.txt", description: "Write later.txt"}}]
      ]' "$DEMO_SCENARIO" >"$WORK/endpoint.scenario.json"
}

# The volumes belong to the image's user; the configuration is readable by it alone and is
# mounted read-only, as a secret would be.
make_volumes() {
  install -d -m 0700 -o "$UID_IN_IMAGE" -g "$UID_IN_IMAGE" "$WORKSPACE" "$WORK/home"
  write_configuration "$WORK/config.json" "$PORT" "$TEST_CREDENTIAL"
  chown "$UID_IN_IMAGE:$UID_IN_IMAGE" "$WORK/config.json"
  chmod 0400 "$WORK/config.json"
}

# podman run with the run contract and the recipes' confinement: host network, read-only root,
# no capabilities, no privilege escalation, the two volumes, the configuration read-only at its
# fixed path, explicit limits.
run_image() {
  podman_ run --network host --read-only --cap-drop ALL --security-opt no-new-privileges \
    "${CONTAINER_ULIMITS[@]}" \
    --volume "$WORKSPACE:/workspace" --volume "$WORK/home:/home/lumora" \
    --volume "$WORK/config.json:/etc/lumora/config.json:ro" \
    --env "NO_PROXY=127.0.0.1,localhost" --env "no_proxy=127.0.0.1,localhost" \
    "$@"
}

# ---- waiting ----

# The CHECK of the steps' waits (wait_step, lib.sh): the daemon's container runs.
container_running() {
  [ "$(container_state "$RUNNING")" = running ] || { echo "the container stopped"; return 1; }
}

start_daemon() {
  RUNNING="zererir-test-$$"
  if [ "$(podman_ container exists "$RUNNING" && echo yes)" = yes ]; then
    podman_ start "$RUNNING" >/dev/null
  else
    CONTAINERS+=("$RUNNING")
    run_image --detach --name "$RUNNING" "$IMAGE" >/dev/null
  fi
  wait_step container_running "the daemon to create instructions.md" \
    test -f "$WORKSPACE/instructions.md"
}

# Stops the container as an orchestrator would and checks the orderly end: exit status 0, the
# goodbye line last in output.log, none of the container's processes left.
stop_daemon() {
  local pids pid
  pids="$(podman_ top "$RUNNING" hpid | tail -n +2)"
  podman_ stop -t "$STOP_TIMEOUT" "$RUNNING" >/dev/null
  local code
  code="$(podman_ inspect --format '{{.State.ExitCode}}' "$RUNNING")"
  [ "$code" = 0 ] || fail "the daemon exited with status $code on podman stop"
  goodbye_last "$WORKSPACE" || fail "the goodbye line is not the last line of output.log"
  for pid in $pids; do
    [ ! -e "/proc/$pid" ] || fail "process $pid of the container is still running after the stop"
  done
  echo "$pids" | wc -w
}

# ---- the steps ----

self_check() {
  local report status=0
  CONTAINERS+=("zererir-test-$$-check")
  report="$(run_image --name "zererir-test-$$-check" "$IMAGE" \
    --config /etc/lumora/config.json --check 2>&1)" || status=$?
  printf '%s\n' "$report" | sed 's/^/    /'
  if [ "$status" -ne 0 ] || ! grep -qF "自检完成：全部 10 项通过" <<<"$report"; then
    fail "the self-check in the container exited with status $status"
  fi
  ok "zererir --check in the container: all 10 items passed (status 0)"
}

# The daemon starts in the container and goes through the approval loop on the volumes.
first_instruction() {
  approval_scenario "$WORKSPACE" "$STEP_DEADLINE" container_running start_daemon
  SESSION="$(session_id "$WORKSPACE")"
  [ -n "$SESSION" ] || fail "no engine session recorded in .state.json"
  ok "engine session $SESSION recorded in .state.json"
}

restart_and_continue() {
  local processes
  processes="$(stop_daemon)"
  ok "podman stop (idle): exit status 0, goodbye line last, $processes processes all gone"
  start_daemon
  wait_step container_running "the second start line" starts_are "$WORKSPACE" 2
  ok "the same container started again on the same volumes"
  append_to "$WORKSPACE" "$SECOND"$'\n---\n'
  wait_step container_running "the end of instruction #2" log_has "$WORKSPACE" "指令 #2 完成"
  expect_log "$WORKSPACE" "[回复] 会话还在"
  ! log_has "$WORKSPACE" "会话可能丢失" || fail "the engine did not find its session after the restart"
  # The engine sent the model the whole conversation: the first instruction is in it.
  conversation_carries "$WORK/endpoint.requests.jsonl" 2 "$DEMO_INSTRUCTION" ||
    fail "the request for instruction #2 does not carry the first instruction's conversation"
  [ "$(session_id "$WORKSPACE")" = "$SESSION" ] ||
    fail "the session changed after the restart: $SESSION became $(session_id "$WORKSPACE")"
  ok "after the restart instruction #2 continued session $SESSION (its request carries instruction #1)"
}

stop_while_waiting() {
  local processes
  append_to "$WORKSPACE" "$THIRD"$'\n---\n'
  wait_step container_running "approval request #2" log_has "$WORKSPACE" "[待审批] #2 Bash: "
  wait_step container_running "status.json to show waiting_approval" \
    status_is "$WORKSPACE" waiting_approval
  processes="$(stop_daemon)"
  [ "$processes" -ge 3 ] || fail "expected tini, the daemon and the engine, saw $processes processes"
  [ ! -e "$WORKSPACE/later.txt" ] || fail "the undecided command ran"
  ok "podman stop during an approval wait: exit status 0, goodbye line last, $processes processes (tini, daemon, engine) all gone"
}

credential_checks() {
  credential_reached "$WORK/endpoint.requests.jsonl" "$TEST_CREDENTIAL" ||
    fail "the configured credential never reached the endpoint"
  ok "the credential from the read-only configuration reached the endpoint"
  if grep -rlF -- "$TEST_CREDENTIAL" "$WORKSPACE" "$WORK/home"; then
    fail "the credential is stored in the files above"
  fi
  ok "no file in the workspace or engine-home volume holds the credential"
  local archive="$WORK/image.tar"
  podman_ save --quiet --format docker-archive --output "$archive" "$IMAGE"
  if image_archive_holds "$archive" "$TEST_CREDENTIAL"; then
    fail "a layer of $IMAGE holds the credential"
  fi
  ok "no layer or configuration of $IMAGE holds the credential (podman save, $(du -m "$archive" | cut -f1) MB searched)"
  rm -f "$archive"
}

main() {
  can_run_or_exit "$(why_not)" "$@"
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
  build_image
  say "image $IMAGE: $(podman_ image inspect --format '{{.Size}}' "$IMAGE") bytes"
  build_endpoint "${BUILD_DIR:-$ROOT/build/release}"
  WORK="$(mktemp -d /tmp/zererir-container-test.XXXXXX)"
  WORKSPACE="$WORK/workspace"
  chmod 0755 "$WORK"
  write_scenario
  start_endpoint "$WORK/endpoint"
  say "model endpoint on 127.0.0.1:$PORT; volumes under $WORK"
  make_volumes
  self_check
  first_instruction
  restart_and_continue
  stop_while_waiting
  credential_checks
  PASSED=1
  say "all checks passed"
}

main "$@"
