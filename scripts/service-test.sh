#!/usr/bin/env bash
# The Debian package under systemd, the way an operator runs it. Boots a systemd container
# (systemd-nspawn over a throw-away overlay of this host, with a network of its own), installs
# the package, runs --check as the service would, starts zererir@demo under the real template
# unit with the scripted model endpoint and the pinned engine, and goes through the demo's
# approval loop with a person of the group lumora appending (the instruction, its approval
# request, "@approve 1", the approved Bash command writing into the workspace). Then: the
# engine's session in the instance's home, a log rotation and a second instruction in the same
# session, and `systemctl stop` leaving the goodbye line last and no process behind.
# Then a halt: the unit is not restarted and the journal shows the reason.
#
# Prints what it checked and removes everything it made. On a host that cannot boot a systemd
# container it says why in one line and exits 0. Needs root; installs systemd-nspawn
# (systemd-container) when it is missing.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
INSTANCE=demo
WORKSPACE=/srv/lumora/$INSTANCE
HOME_DIR=/var/lib/zererir/$INSTANCE
ENGINE_IN_CONTAINER=/opt/claude-code/bin/claude.exe
BOOT_DEADLINE=120  # seconds for the container to boot
STEP_DEADLINE=180  # seconds for each step of the loop (the engine starts slowly)
STOP_GRACE=60      # seconds for the container to power off before it is killed

WORK=""
ROOTFS=""
WORKSPACE_ON_HOST=""  # the workspace as this shell sees it, in the container's root
NSPAWN_PID=""
LEADER=""
SESSION=""
MOUNTED=()

# What helps with a failure, after its message (lib.sh calls it).
on_failure() {
  if [ -n "$LEADER" ]; then
    echo "--- the container's journal of the units under test:" >&2
    in_container journalctl --no-pager -n 40 -u zererir-test-endpoint -u "zererir@$INSTANCE" >&2 || true
  fi
}

# in_container COMMAND...: runs COMMAND inside the booted container with a clean environment.
in_container() {
  nsenter --target "$LEADER" --all -- env -i LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    # SIGRTMIN+4 asks the container's systemd to power off in order.
    [ -z "$LEADER" ] || kill -s RTMIN+4 "$LEADER" 2>/dev/null || true
    stop_process "$NSPAWN_PID" 0 "$STOP_GRACE"
  fi
  local index
  for ((index = ${#MOUNTED[@]} - 1; index >= 0; index--)); do
    umount "${MOUNTED[index]}" 2>/dev/null || umount --lazy "${MOUNTED[index]}" || true
  done
  [ -z "$WORK" ] || rmdir "$WORK" 2>/dev/null || rm -rf --one-file-system "$WORK"
  exit "$status"
}

host_can_boot_a_container() {
  [ "$(id -u)" -eq 0 ] || skip "booting a systemd container needs root"
  [ -x /lib/systemd/systemd ] || skip "this host has no systemd to boot in a container"
  if ! command -v systemd-nspawn >/dev/null 2>&1; then
    say "installing systemd-container (systemd-nspawn)"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      systemd-container; } >/dev/null 2>&1 || skip "systemd-nspawn is missing and could not be installed"
  fi
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
    skip "the kernel has no overlay file system for a throw-away copy of the host"
}

build() {
  local engine
  bash "$ROOT/scripts/setup.sh" >/dev/null
  engine="$(cat "$ROOT/.deps/engine-path")"
  ENGINE_PACKAGE_DIR="$(dirname "$(dirname "$engine")")"
  local log
  log="$(mktemp)"
  PACKAGE="$(bash "$ROOT/scripts/package.sh" 2>"$log" | tail -n 1)" ||
    { cat "$log" >&2; rm -f "$log"; die "scripts/package.sh failed"; }
  rm -f "$log"
  ENDPOINT_EXE="${PACKAGE_BUILD_DIR:-$ROOT/build/package}/tests/fakes/model_endpoint"
  { [ -f "$PACKAGE" ] && [ -x "$ENDPOINT_EXE" ]; } || die "the package or the endpoint was not built"
  ok "built $(basename "$PACKAGE")"
}

# The host's root as the lower layer, every change in a tmpfs that goes away with the test.
make_root() {
  WORK="$(mktemp -d /tmp/zererir-service-test.XXXXXX)"
  mount -t tmpfs -o mode=0755 zererir-service-test "$WORK"
  MOUNTED+=("$WORK")
  mkdir "$WORK/upper" "$WORK/work" "$WORK/root"
  mount -t overlay zererir-service-test -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" \
    "$WORK/root" || skip "an overlay of the host's root cannot be mounted here"
  MOUNTED+=("$WORK/root")
  ROOTFS="$WORK/root"
  WORKSPACE_ON_HOST="$ROOTFS$WORKSPACE"
  cp "$PACKAGE" "$ROOTFS/root/zererir.deb"
  # The container mounts a /tmp of its own, so a checkout under /tmp is not seen from inside:
  # what the container runs from the checkout goes into its root's home as well.
  cp "$ENDPOINT_EXE" "$ROOTFS/root/model_endpoint"
  cp "$DEMO_SCENARIO" "$ROOTFS/root/demo-scenario.json"
}

boot() {
  # basic.target: the host's own services stay down; the network is the container's own, so
  # nothing in it can reach or occupy the host's ports.
  systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --private-network \
    --directory="$ROOTFS" --machine="zererir-test-$$" --console=read-only \
    --bind-ro="$ENGINE_PACKAGE_DIR:/opt/claude-code" \
    --boot -- systemd.unit=basic.target >"$WORK/console.log" 2>&1 &
  NSPAWN_PID=$!
  local deadline=$((SECONDS + BOOT_DEADLINE))
  until [ -n "$LEADER" ]; do
    kill -0 "$NSPAWN_PID" 2>/dev/null ||
      skip "systemd-nspawn cannot boot a container here: $(grep -v '^$' "$WORK/console.log" | tail -n 1)"
    [ "$SECONDS" -lt "$deadline" ] || skip "the container did not start within $BOOT_DEADLINE s"
    LEADER="$(pgrep -P "$NSPAWN_PID" -x systemd || true)"
    sleep 0.2
  done
  local state=""
  until state="$(in_container systemctl is-system-running 2>/dev/null)"; [[ $state =~ ^(running|degraded)$ ]]; do
    kill -0 "$NSPAWN_PID" 2>/dev/null || skip "the container stopped while it booted"
    [ "$SECONDS" -lt "$deadline" ] ||
      skip "the container did not finish booting within $BOOT_DEADLINE s (state: ${state:-none})"
    sleep 0.5
  done
  ok "booted a systemd container ($(in_container systemctl --version | head -n 1)), state $state"
}

install_package() {
  in_container dpkg -i /root/zererir.deb >"$WORK/dpkg.log" 2>&1 ||
    { cat "$WORK/dpkg.log" >&2; fail "dpkg -i failed"; }
  ok "dpkg -i installed the package"
  in_container getent passwd lumora >/dev/null || fail "the package created no user lumora"
  local etc
  etc="$(in_container stat -c '%a %U:%G' /etc/lumora)"
  [ "$etc" = "750 root:lumora" ] || fail "/etc/lumora is $etc, not 750 root:lumora"
  ok "user and group lumora exist, /etc/lumora is 750 root:lumora"
  in_container systemctl cat zererir@$INSTANCE.service >/dev/null || fail "systemd has no zererir@"
}

start_endpoint() {
  in_container systemd-run --quiet --unit=zererir-test-endpoint \
    -p RuntimeDirectory=zererir-test-endpoint \
    /root/model_endpoint --scenario /root/demo-scenario.json \
    --record /run/zererir-test-endpoint/requests.jsonl \
    --port-file /run/zererir-test-endpoint/port
  # /run is the container's own tmpfs: only seen from inside.
  wait_for "the model endpoint" 30 in_container test -s /run/zererir-test-endpoint/port
  PORT="$(in_container cat /run/zererir-test-endpoint/port)"
  ok "scripted model endpoint listens on 127.0.0.1:$PORT inside the container"
}

configure_instance() {
  in_container install -d -o lumora -g lumora -m 2770 "$WORKSPACE"
  jq -n --arg workspace "$WORKSPACE" --arg endpoint "http://127.0.0.1:$PORT" \
    --arg engine "$ENGINE_IN_CONTAINER" \
    '{workspace: $workspace, endpoint: $endpoint, model: "demo-model",
      auth_key: "sk-service-test-not-a-real-key", cli_path: $engine, debounce_seconds: 1}' |
    in_container sh -c "umask 077 && cat >/etc/lumora/$INSTANCE.json"
  ok "workspace $WORKSPACE (2770 lumora:lumora), configuration /etc/lumora/$INSTANCE.json (600 root:root)"
}

# --check with the unit's user, credential and home, as the README shows it.
check_as_the_service() {
  local report
  # shellcheck disable=SC2016  # systemd expands ${CREDENTIALS_DIRECTORY}, in the unit it runs
  report="$(in_container systemd-run --quiet --wait --pipe --collect \
    -p User=lumora -p Group=lumora -p LoadCredential=config.json:/etc/lumora/$INSTANCE.json \
    -p StateDirectory=zererir/$INSTANCE -p StateDirectoryMode=0700 \
    -p Environment=HOME=$HOME_DIR \
    /usr/bin/zererir --config '${CREDENTIALS_DIRECTORY}/config.json' --check 2>&1)" ||
    { printf '%s\n' "$report" >&2; fail "--check as the service failed"; }
  grep -q '^自检完成：全部 10 项通过$' <<<"$report" || fail "unexpected --check report: $report"
  [ "$(in_container stat -c %a $HOME_DIR/.claude)" = 700 ] || fail "$HOME_DIR/.claude is not 700"
  ok "--check as the service: all 10 items pass, $HOME_DIR/.claude is 700"
}

unit_is() { [ "$(in_container systemctl is-active zererir@$INSTANCE.service)" = "$1" ]; }

# A person of the group lumora (not the service user) appends to instructions.md.
append_as_person() {
  in_container setpriv --reuid=nobody --regid=lumora --clear-groups \
    sh -c "printf '%s' \"\$1\" >>$WORKSPACE/instructions.md" sh "$1"
}

start_unit() {
  in_container systemctl enable --now zererir@$INSTANCE.service >/dev/null 2>&1 ||
    fail "systemctl enable --now zererir@$INSTANCE failed"
}

# The approval loop with the unit started by systemctl and a person of the group appending.
run_the_loop() {
  approval_scenario "$WORKSPACE_ON_HOST" "$STEP_DEADLINE" "" start_unit append_as_person
  ok "under systemctl enable --now zererir@$INSTANCE, a person of the group lumora appended;" \
    "instructions.md is $(in_container stat -c '%a %U:%G' "$WORKSPACE/instructions.md")," \
    "hello.txt $(in_container stat -c '%a %U:%G' "$WORKSPACE/hello.txt")"

  SESSION="$(session_id "$WORKSPACE_ON_HOST")"
  [ -n "$SESSION" ] || fail ".state.json names no engine session"
  ls "$ROOTFS$HOME_DIR"/.claude/projects/*/"$SESSION.jsonl" >/dev/null 2>&1 ||
    fail "the engine's session $SESSION is not in $HOME_DIR/.claude"
  ok "engine session $SESSION is in $HOME_DIR/.claude/projects"
}

# The logrotate file: output.log is renamed while the daemon runs; its next entry starts a new
# file. A second instruction continues the engine session.
rotate_and_continue() {
  if ! in_container sh -c 'command -v logrotate' >/dev/null; then
    say "not checked: log rotation (logrotate is not installed)"
    return
  fi
  in_container logrotate --force /etc/logrotate.d/zererir ||
    fail "logrotate refused /etc/logrotate.d/zererir"
  { [ -f "$WORKSPACE_ON_HOST/output.log.1" ] && [ ! -e "$WORKSPACE_ON_HOST/output.log" ]; } ||
    fail "logrotate did not rename output.log"
  append_as_person $'再说一句\n---\n'
  wait_step "" "the end of instruction #2" log_has "$WORKSPACE_ON_HOST" "指令 #2 完成"
  ok "logrotate renamed output.log; the next entries went to a new output.log" \
    "($(in_container stat -c '%a %U:%G' "$WORKSPACE/output.log"))"
  [ "$(session_id "$WORKSPACE_ON_HOST")" = "$SESSION" ] ||
    fail "instruction #2 ran in session $(session_id "$WORKSPACE_ON_HOST"), not $SESSION"
  ok "instruction #2 done in the same engine session"
}

stop_in_order() {
  in_container systemctl stop zererir@$INSTANCE.service
  goodbye_last "$WORKSPACE_ON_HOST" || fail "the goodbye line is not the last line of output.log"
  local result status left
  result="$(in_container systemctl show -p Result --value zererir@$INSTANCE.service)"
  status="$(in_container systemctl show -p ExecMainStatus --value zererir@$INSTANCE.service)"
  { [ "$result" = success ] && [ "$status" = 0 ]; } ||
    fail "the stop ended with result $result, status $status"
  left="$(in_container pgrep -u lumora -l || true)"
  [ -z "$left" ] || fail "processes of lumora are left: $left"
  ok "systemctl stop: goodbye line last, exit status 0, no process of lumora left"
}

# A shortened instructions.md halts the daemon: exit 1, no restart, the reason in the journal.
halt_waits_for_a_person() {
  in_container truncate -s 10 "$WORKSPACE/instructions.md"
  in_container systemctl start zererir@$INSTANCE.service
  wait_for "the halt" 60 log_has "$WORKSPACE_ON_HOST" "已停机，等待人工处理"
  wait_for "the unit to fail" 30 unit_is failed
  local restarts reason
  restarts="$(in_container systemctl show -p NRestarts --value zererir@$INSTANCE.service)"
  [ "$restarts" = 0 ] || fail "the halted daemon was restarted $restarts times"
  reason="$(in_container journalctl -u zererir@$INSTANCE.service -o cat --no-pager |
    grep -F '指令文件变短' | tail -n 1)"
  [ -n "$reason" ] || fail "the journal does not show the halt reason"
  ok "halt: unit failed with status 1, not restarted; journal: $reason"
}

main() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
  host_can_boot_a_container
  build
  make_root
  boot
  install_package
  start_endpoint
  configure_instance
  check_as_the_service
  run_the_loop
  rotate_and_continue
  stop_in_order
  halt_waits_for_a_person
  say "all checks passed; removing the container"
}

main "$@"
