# shellcheck shell=bash disable=SC2034  # sourced; its arrays are used by the sourcing script
# Shared by the container scripts (sourced): how podman is called on this kind of host, the
# image's version, how the scripted model endpoint is built and how its record shows a
# credential, and what a saved image holds.
#   PODMAN_OPTS="..."  global podman options (default: --runtime runc --cgroup-manager cgroupfs)

read -r -a PODMAN_GLOBAL <<<"${PODMAN_OPTS---runtime runc --cgroup-manager cgroupfs}"

# The smaller of a cap and this shell's hard limit ($1: ulimit's option letter).
_capped_limit() {
  local hard
  hard="$(ulimit -H "$1")"
  if [ "$hard" = unlimited ] || [ "$hard" -gt "$2" ]; then echo "$2"; else echo "$hard"; fi
}

# Explicit limits for every container: some hosts refuse podman's defaults, and a limit above
# what the host gives an unprivileged container is refused too.
CONTAINER_ULIMITS=(--ulimit "nofile=$(_capped_limit -n 65536):$(_capped_limit -n 65536)"
                   --ulimit "nproc=$(_capped_limit -u 32768):$(_capped_limit -u 32768)")

podman_() { podman "${PODMAN_GLOBAL[@]}" "$@"; }

# The daemon's version, from the project line of the top CMakeLists.txt: the image's tag.
project_version() {
  sed -n 's/^project(zererir VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt" | head -n 1
}

# container_state NAME: the state podman shows for the container NAME (running, exited, ...).
container_state() { podman_ inspect --format '{{.State.Status}}' "$1" 2>/dev/null; }

# build_endpoint DIR: builds the scripted model endpoint in the build tree DIR (configured as a
# Release build with the tests when it is not one yet) and sets ENDPOINT_EXE.
build_endpoint() {
  local build=$1 out
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERERIR_TESTS=ON >/dev/null
  fi
  out="$(cmake --build "$build" --target model_endpoint 2>&1)" || {
    printf '%s\n' "$out" >&2
    fail "building the model endpoint failed"
  }
  ENDPOINT_EXE="$build/tests/fakes/model_endpoint"
}

# credential_reached RECORD CREDENTIAL [STEP]: the endpoint's record (which keeps credential
# headers only as digests) shows a conversation request (the one of scenario step STEP, when
# given) that carried CREDENTIAL, bare or as a bearer.
credential_reached() {
  local digest_bearer digest_plain
  digest_bearer="sha256:$(printf 'Bearer %s' "$2" | sha256sum | cut -d' ' -f1)"
  digest_plain="sha256:$(printf '%s' "$2" | sha256sum | cut -d' ' -f1)"
  # One verdict over all the lines: jq -e alone would judge by the last line's output only.
  jq -e -n --arg a "$digest_bearer" --arg b "$digest_plain" --argjson step "${3:-null}" '
      any(inputs | select(.kind == "conversation" and ($step == null or .step == $step))
          | .headers[]; . == $a or . == $b)' "$1" >/dev/null
}

# conversation_carries RECORD STEP TEXT: the conversation request of scenario step STEP carried
# TEXT among its messages (the engine sends the whole conversation so far).
conversation_carries() {
  jq -e -n --argjson step "$2" --arg text "$3" '
      any(inputs | select(.kind == "conversation" and .step == $step);
          .body.messages | tostring | contains($text))' "$1" >/dev/null
}

# start_endpoint STEM: starts the scripted model endpoint on the conversation STEM.scenario.json,
# recording its requests in STEM.requests.jsonl and its messages in STEM.log, and waits until it
# listens; sets ENDPOINT_PID and PORT.
start_endpoint() {
  setsid "$ENDPOINT_EXE" --scenario "$1.scenario.json" --record "$1.requests.jsonl" \
    --port-file "$1.port" >/dev/null 2>"$1.log" &
  ENDPOINT_PID=$!
  wait_for --while "running $ENDPOINT_PID" "the model endpoint $(basename "$1") to listen" 180 \
    test -s "$1.port"
  PORT="$(cat "$1.port")"
}

stop_endpoint() { stop_process "$1" TERM 30; }

# write_configuration FILE PORT CREDENTIAL: a daemon's configuration (mode 0600) for the
# workspace volume /workspace, talking to the endpoint on the host's port PORT.
write_configuration() {
  (umask 077 && jq -n --arg endpoint "http://127.0.0.1:$2" --arg key "$3" \
    --arg model "$SCRIPT-model" \
    '{workspace: "/workspace", endpoint: $endpoint, model: $model, auth_key: $key,
      approve_timeout_min: 30, debounce_seconds: 0.5}' >"$1")
}

# can_run_or_exit REASON ARGUMENTS...: REASON says why the test cannot run here, or is empty.
# With --can-run as the first argument the test only answers: exits 0, or prints REASON and
# exits 1. Otherwise a REASON ends the test.
can_run_or_exit() {
  local reason=$1
  if [ "${2:-}" = --can-run ]; then
    [ -z "$reason" ] || echo "$reason"
    [ -z "$reason" ]
    exit
  fi
  [ -z "$reason" ] || die "cannot run here: $reason"
}

# remove_work_directory: removes WORK after a pass; after a failure keeps it, and says where.
remove_work_directory() {
  [ -n "$WORK" ] || return 0
  if [ -n "$PASSED" ]; then
    rm -rf --one-file-system "$WORK"
  else
    say "kept $WORK for inspection"
  fi
}

# show_failure_context OUTPUT_LOG CONTAINER ENDPOINT_LOG: what helps with a failure, on
# standard error: the daemon's output.log, the container's last output and the endpoint's.
show_failure_context() {
  {
    echo "---- output.log ----"
    cat "$1" 2>/dev/null || true
    echo "---- container output ----"
    [ -z "$2" ] || podman_ logs "$2" 2>&1 | tail -n 40 || true
    echo "---- endpoint log ----"
    tail -n 20 "$3" 2>/dev/null || true
  } >&2
}

# image_archive_holds ARCHIVE TEXT...: the image saved in ARCHIVE (a docker-archive) holds one of
# the TEXTs. The archive holds the image's configuration and every layer uncompressed, so a text
# in any file of any layer is found as it is: the daemon's own description shows the search
# works, and its absence fails the check.
image_archive_holds() {
  local archive=$1 text
  shift
  grep -qaF -- "lumora 守护进程" "$archive" || fail "the search of $archive finds not even the daemon"
  for text in "$@"; do
    if grep -qaF -- "$text" "$archive"; then return 0; fi
  done
  return 1
}

# why_podman_cannot BASE_IMAGE: why podman cannot run the project's containers here (it cannot
# reach its storage, run a container of the base image, or make that image), or nothing.
why_podman_cannot() {
  podman_ info >/dev/null 2>&1 || { echo "podman cannot reach its storage or runtime"; return; }
  if podman_ image exists "$1"; then
    podman_ run --rm --network none "${CONTAINER_ULIMITS[@]}" "$1" true >/dev/null 2>&1 ||
      echo "podman cannot run a container here"
  elif ! command -v debootstrap >/dev/null; then
    echo "no base image and no debootstrap to make one"
  fi
}
