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
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/release"
DEMO="$(realpath -m "${DEMO_DIR:-$ROOT/demo}")"
WORKSPACE="$DEMO/workspace"
SCENARIO="$ROOT/tests/fakes/scenarios/demo.json"
MARKER=".zererir-demo"  # marks a folder this script made and may wipe
STARTUP_DEADLINE=30     # seconds for the endpoint to listen and the daemon to start
SMOKE_DEADLINE=120      # seconds for each step of the smoke run (the engine starts slowly)
STOP_GRACE=30           # seconds a process may take to stop before it is killed

INSTRUCTION='在工作区里写一个 hello.txt'
ENDPOINT_PID=""
DAEMON_PID=""
STOPPED_STATUS=0
STOPPING=""

say() { printf 'demo: %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# A JSON string literal of $1; control characters are refused rather than escaped.
json_string() {
  local text=$1
  [[ $text != *[[:cntrl:]]* ]] || die "control character in path: ${text@Q}"
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  printf '"%s"' "$text"
}

# wait_for DESCRIPTION PID DEADLINE COMMAND...: polls COMMAND until it succeeds; fails when the
# process PID has ended or DEADLINE seconds have passed.
wait_for() {
  local what=$1 pid=$2 limit=$3 deadline=$((SECONDS + $3))
  shift 3
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      [ -z "$STOPPING" ] || exit 130
      die "gave up waiting for $what: the process has ended"
    fi
    [ "$SECONDS" -lt "$deadline" ] || die "gave up waiting for $what after $limit s"
    sleep 0.1
  done
}

# stop_process PID SIGNAL: sends SIGNAL, waits for the process to end, kills it after STOP_GRACE;
# leaves its exit status in STOPPED_STATUS.
stop_process() {
  local pid=$1 deadline=$((SECONDS + STOP_GRACE))
  kill -s "$2" "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then kill -s KILL "$pid" 2>/dev/null || true; fi
    sleep 0.1
  done
  STOPPED_STATUS=0
  wait "$pid" 2>/dev/null || STOPPED_STATUS=$?
}

cleanup() {
  trap - INT TERM HUP
  if [ -n "$DAEMON_PID" ]; then stop_process "$DAEMON_PID" INT; fi
  if [ -n "$ENDPOINT_PID" ]; then stop_process "$ENDPOINT_PID" TERM; fi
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
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERERIR_TESTS=OFF \
    -DZERERIR_FAKES=ON >/dev/null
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
  setsid "$BUILD/tests/fakes/model_endpoint" --scenario "$SCENARIO" \
    --record "$DEMO/endpoint-requests.jsonl" --port-file "$DEMO/endpoint.port" \
    >/dev/null 2>"$DEMO/endpoint.log" &
  ENDPOINT_PID=$!
  wait_for "the model endpoint (see $DEMO/endpoint.log)" "$ENDPOINT_PID" "$STARTUP_DEADLINE" \
    test -s "$DEMO/endpoint.port"
}

write_config() {
  cat >"$DEMO/config.json" <<JSON
{
  "workspace": $(json_string "$WORKSPACE"),
  "endpoint": "http://127.0.0.1:$(cat "$DEMO/endpoint.port")",
  "model": "demo-model",
  "cli_path": $(json_string "$ENGINE_EXE")
}
JSON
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
  wait_for "the daemon to start" "$DAEMON_PID" "$STARTUP_DEADLINE" \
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
  printf '$INSTRUCTION\\n---\\n' >> ${instructions@Q}

When output.log shows "[待审批] #1 Bash: ..." and status.json "waiting_approval", approve it:
  printf '@approve 1\\n' >> ${instructions@Q}

Then the log shows "审批 #1 已通过", the closing reply and "指令 #1 完成"; hello.txt is in
the workspace. (To refuse instead: printf '@deny 1 not now\\n' >> ...)

Ctrl-C here stops the daemon and the endpoint. Running this script again starts afresh.

TEXT
}

log_has() { grep -qF -- "$1" "$WORKSPACE/output.log"; }
instruction_ended() { log_has "指令 #1 完成" || log_has "指令 #1 失败"; }

# The loop a newcomer goes through by hand, checked step by step; ends with an orderly stop.
smoke() {
  local instructions="$WORKSPACE/instructions.md" expected
  printf '%s\n---\n' "$INSTRUCTION" >>"$instructions"
  wait_for "the approval request" "$DAEMON_PID" "$SMOKE_DEADLINE" log_has "[待审批] #1 Bash: "
  wait_for "status.json to show the request" "$DAEMON_PID" "$SMOKE_DEADLINE" \
    grep -qF '"waiting_approval"' "$WORKSPACE/status.json"
  printf '@approve 1\n' >>"$instructions"
  wait_for "the end of instruction #1" "$DAEMON_PID" "$SMOKE_DEADLINE" instruction_ended
  for expected in "[回复] 好的" "审批 #1 已通过" "[回复] hello.txt 已写好。" "指令 #1 完成"; do
    log_has "$expected" || die "output.log lacks \"$expected\" (see $WORKSPACE/output.log)"
  done
  [ -f "$WORKSPACE/hello.txt" ] || die "the approved tool use wrote no hello.txt"
  stop_process "$DAEMON_PID" INT
  DAEMON_PID=""
  [ "$STOPPED_STATUS" -eq 0 ] || die "the daemon exited with status $STOPPED_STATUS on SIGINT"
  tail -n 1 "$WORKSPACE/output.log" | grep -qF "收到中断信号" ||
    die "the goodbye line is not the last entry of output.log"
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
  start_daemon
  if [ "${DEMO_SMOKE:-}" = 1 ]; then
    smoke
    return
  fi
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
