#!/usr/bin/env bash
# The whole loop on a demo workspace, without any account: installs what is missing, builds
# the daemon and the scripted model endpoint, starts the endpoint in the background and the
# daemon with the real engine, and prints what to append to instructions.md. Ctrl-C stops the
# daemon (orderly, with its goodbye line), then the endpoint; nothing is left running.
#
# Safe to run again: every run starts from a fresh demo folder.
#   DEMO_DIR=PATH  the demo folder (default: demo/ in the repository). It is wiped at start, so
#                  it must be absent, empty, or a folder an earlier demo made.
#   DEMO_SMOKE=1   appends the instruction and the approval itself, checks the log, stops and
#                  exits 0 (the loop worked) or 1.
#   DEMO_BUILD_DIR=DIR  a configured build tree to take the daemon and the endpoint from (only
#                  those two are built in it; default: build/release, configured here).
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BUILD="$(realpath -m "${DEMO_BUILD_DIR:-$ROOT/build/release}")"
DEMO="$(realpath -m "${DEMO_DIR:-$ROOT/demo}")"
WORKSPACE="$DEMO/workspace"
MARKER=".zererir-demo"  # marks a folder this script made and may wipe
STARTUP_DEADLINE=30     # seconds for the endpoint to listen and the daemon to start
SMOKE_DEADLINE=120      # seconds for each step of the smoke run (the engine starts slowly)
STOP_GRACE=30           # seconds a process may take to stop before it is killed

ENDPOINT_PID=""
DAEMON_PID=""
STOPPING=""

# A wait_for check: the daemon still runs. Once it has ended on the person's Ctrl-C, the
# script ends too (130).
daemon_running() {
  kill -0 "$DAEMON_PID" 2>/dev/null && return
  [ -z "$STOPPING" ] || exit 130
  echo "the daemon has ended"
  return 1
}

cleanup() {
  trap - INT TERM HUP
  stop_process "$DAEMON_PID" INT "$STOP_GRACE"
  stop_process "$ENDPOINT_PID" TERM "$STOP_GRACE"
}

# Ctrl-C and the like: before the daemon runs, end the script; while it runs, hand it one SIGINT
# so it stops in order (the daemon and the endpoint run in sessions of their own, so the
# terminal's signal reaches only this script).
on_signal() {
  STOPPING=1
  if [ -n "$DAEMON_PID" ]; then kill -s INT "$DAEMON_PID" 2>/dev/null || true; else exit 130; fi
}

build() {
  bash "$ROOT/scripts/setup.sh" >&2
  ENGINE_EXE="$(cat "$ROOT/.deps/engine-path")"
  # The endpoint is a test double: the fakes' switch builds it without the tests.
  if [ -z "${DEMO_BUILD_DIR:-}" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERERIR_TESTS=OFF \
      -DZERERIR_FAKES=ON >/dev/null
  fi
  cmake --build "$BUILD" -j"$(nproc)" --target zererir model_endpoint
}

# Holds the demo lock for as long as this script, the daemon or the endpoint lives, so a second
# demo cannot wipe the folder under a running one.
take_lock() {
  exec 9>"$BUILD/demo.lock"
  flock -n 9 || die "another demo is still running (lock $BUILD/demo.lock)"
}

fresh_demo_dir() {
  if [ -e "$DEMO" ] && [ ! -f "$DEMO/$MARKER" ]; then
    if [ ! -d "$DEMO" ] || [ -n "$(ls -A "$DEMO")" ]; then
      die "$DEMO exists and was not made by this demo; remove it or set DEMO_DIR"
    fi
  fi
  rm -rf "$DEMO"
  mkdir -p "$(dirname "$DEMO")"
  mkdir -m 0700 "$DEMO" "$WORKSPACE" "$DEMO/home"
  : >"$DEMO/$MARKER"
}

start_endpoint() {
  setsid "$BUILD/tests/fakes/model_endpoint" --scenario "$DEMO_SCENARIO" \
    --record "$DEMO/endpoint-requests.jsonl" --port-file "$DEMO/endpoint.port" \
    >/dev/null 2>"$DEMO/endpoint.log" &
  ENDPOINT_PID=$!
  wait_for --while "running $ENDPOINT_PID" "the model endpoint (see $DEMO/endpoint.log)" \
    "$STARTUP_DEADLINE" test -s "$DEMO/endpoint.port"
}

write_config() {
  jq -n --arg workspace "$WORKSPACE" --arg endpoint "http://127.0.0.1:$(cat "$DEMO/endpoint.port")" \
    --arg engine "$ENGINE_EXE" \
    '{workspace: $workspace, endpoint: $endpoint, model: "demo-model", cli_path: $engine}' \
    >"$DEMO/config.json"
}

# The daemon passes its environment on to the engine: give it a home inside the demo folder
# (the user's own ~/.claude stays untouched), none of the user's engine settings or keys, and
# no proxy for the local endpoint.
start_daemon() {
  local name
  for name in $(compgen -e); do
    case $name in ANTHROPIC_* | CLAUDE* | XDG_*) unset "$name" ;; esac
  done
  export HOME="$DEMO/home"
  export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
  export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
  setsid "$BUILD/zererir" --config "$DEMO/config.json" </dev/null &
  DAEMON_PID=$!
  wait_for --while daemon_running "the daemon to start" "$STARTUP_DEADLINE" \
    test -f "$WORKSPACE/instructions.md"
}

print_guide() {
  local instructions="$WORKSPACE/instructions.md" log="$WORKSPACE/output.log"
  local status="$WORKSPACE/status.json"
  cat <<TEXT

The daemon runs on the demo workspace $WORKSPACE
(engine: the pinned Claude Code executable; model: a scripted endpoint on 127.0.0.1).

In a second terminal, watch what it does:
  tail -f ${log@Q}
  cat ${status@Q}

Append an instruction; its tool use (a shell command writing hello.txt) waits for approval:
  printf '$DEMO_INSTRUCTION\\n---\\n' >> ${instructions@Q}

When output.log shows "[待审批] #1 Bash: ..." and status.json "waiting_approval", approve it:
  printf '@approve 1\\n' >> ${instructions@Q}

Then the log shows "审批 #1 已通过", the closing reply and "指令 #1 完成"; hello.txt is in
the workspace. (To refuse instead: printf '@deny 1 not now\\n' >> ...)

Ctrl-C here stops the daemon and the endpoint. Running this script again starts afresh.

TEXT
}

on_failure() { [ ! -f "$WORKSPACE/output.log" ] || say "see $WORKSPACE/output.log"; }

# The loop a newcomer goes through by hand, checked step by step; ends with an orderly stop.
smoke() {
  approval_scenario "$WORKSPACE" "$SMOKE_DEADLINE" daemon_running start_daemon
  stop_process "$DAEMON_PID" INT "$STOP_GRACE"
  DAEMON_PID=""
  [ "$STOPPED_STATUS" -eq 0 ] || fail "the daemon exited with status $STOPPED_STATUS on SIGINT"
  goodbye_last "$WORKSPACE" || fail "the goodbye line is not the last entry of output.log"
  say "smoke run passed: instruction, approval request, approval, result, orderly stop"
}

main() {
  trap on_signal INT TERM HUP
  trap cleanup EXIT
  build
  take_lock
  fresh_demo_dir
  start_endpoint
  write_config
  if [ "${DEMO_SMOKE:-}" = 1 ]; then
    smoke
    return
  fi
  start_daemon
  print_guide
  # `wait` returns early when a signal is trapped; the daemon is waited for until it has ended.
  while kill -0 "$DAEMON_PID" 2>/dev/null; do wait "$DAEMON_PID" || true; done
  local status=0
  wait "$DAEMON_PID" || status=$?
  DAEMON_PID=""
  say "the daemon exited with status $status; the demo workspace stays at $WORKSPACE"
  return "$status"
}

main "$@"
