#!/usr/bin/env bash
# Stops the daemon (SIGKILL mostly, SIGINT now and then) at N random moments while people
# append to instructions.md (now and then thousands of instructions at once, stopped in the
# middle of their intake), save it in place, empty it and write it back (quickly, or more
# slowly than a save takes), or rename a new copy over it, and restarts it each time, also
# while the file is empty or half written back. Then it checks what a person relies on:
#
#   lost       a committed instruction line never taken in;
#   replayed   a line taken in twice: the hand-over saves the queue's entries and the moved
#              cursor in one write, so no stop may repeat it;
#   halts      any halt: the history is never changed here, so every halt is a false one;
#
# and that instruction ids never repeat, .state.json always parses, the last run's cursor
# reaches the end of the file and output.log holds no error entry (but the refusals of the
# approval commands appended here, which name no waiting request). Any of them failing fails
# the campaign. This is the one check of that invariant: the tests run it too (ctest's
# crash_campaign, with fewer rounds). The checks are campaign_check.py's, which also runs on its
# own on a campaign's work directory; the edits are campaign_edit.py's.
#
#   scripts/crash-campaign.sh N        (N rounds, default 50)
#
# ROUND_KINDS="6 7" limits the rounds to those kinds (the numbers in the loop below).
#
# Uses the daemon and the fake engine of the build in BUILD_DIR (default build/test), which
# must have been built before. Needs python3 for the edits and the checks, and jq.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROUNDS="${1:-50}"
BUILD="${BUILD_DIR:-$ROOT/build/test}"
DAEMON="$BUILD/zererir"
ENGINE="$BUILD/tests/fakes/fake_engine"
for program in "$DAEMON" "$ENGINE"; do
  [ -x "$program" ] || die "$program is missing; build it first"
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zererir-campaign-XXXXXX")"
DAEMON_PID=""
WRITER_PID=""
cleanup() {
  if [ -n "$DAEMON_PID" ]; then kill -KILL "$DAEMON_PID" 2>/dev/null || true; fi
  if [ -n "$WRITER_PID" ]; then kill -KILL "$WRITER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

WS="$WORK/ws"
FILE="$WS/instructions.md"
mkdir -p "$WS" "$WORK/snapshots"
# The engine works on its first instruction until it is stopped, so every later instruction
# stays queued with its full text in .state.json.
echo '{"steps": [{"hang": true}]}' >"$WORK/scenario.json"
jq -n --arg workspace "$WS" --arg engine "$ENGINE" \
  '{workspace: $workspace, endpoint: "http://127.0.0.1:9", model: "campaign",
    debounce_seconds: 0.5, cli_path: $engine}' >"$WORK/config.json"
export FAKE_ENGINE_SCENARIO="$WORK/scenario.json"
: >"$WORK/committed"  # every instruction line appended, one per line
: >"$WORK/stops"      # per stop: its number and the lines output.log held then

# The ways people change the file (appended to, saved in place, a new copy renamed over it,
# emptied and written back), each given the text to add on its standard input.
EDIT="$ROOT/scripts/campaign_edit.py"
CHECK="$ROOT/scripts/campaign_check.py"

# Whether the saved cursor is in the given condition (read from the document's layout, which
# puts the cursor's own members four spaces deep):
#   settled   no reset pending and something consumed: the daemon has read the file as it is
#   pending   a reset is pending: the daemon has seen the file empty (or started on it so)
cursor_is() {
  local state="$WS/.state.json"
  case "$1" in
    pending) grep -q '^    "before_reset": {' "$state" 2>/dev/null ;;
    settled)
      ! grep -q '^    "before_reset": {' "$state" 2>/dev/null &&
        grep -q '^    "offset": [1-9]' "$state" 2>/dev/null
      ;;
  esac
}

edit() { python3 "$EDIT" "$1" "$FILE" "$WORK/aside" "${@:2}"; }

start_daemon() {
  "$DAEMON" --config "$WORK/config.json" >>"$WORK/daemon.out" 2>>"$WORK/daemon.err" &
  DAEMON_PID=$!
}

starts_logged() {
  if [ -e "$WS/output.log" ]; then grep -c '\] \[系统\] zererir .* 启动（' "$WS/output.log" || true
  else echo 0; fi
}

started_since() { [ "$(starts_logged)" -gt "$1" ]; }

# Starts the daemon and waits (up to ten seconds) until it has logged its start line.
start_and_wait() {
  local before
  before="$(starts_logged)"
  start_daemon
  within 10 started_since "$before" || true
}

# Stops the daemon with SIGKILL, or with SIGINT when $1 is INT (SIGKILL after ten seconds if
# that does not end it), and records the stop: the state file as the stop left it, whose
# queue tells which instructions were taken in by then, and the length of output.log.
STOPS=0
parse_failures=0
stop_daemon() {
  if [ "${1:-KILL}" = INT ]; then
    stop_process "$DAEMON_PID" INT 10
  else
    stop_process "$DAEMON_PID" KILL 0
  fi
  DAEMON_PID=""
  STOPS=$((STOPS + 1))
  local lines=0
  [ -e "$WS/output.log" ] && lines="$(wc -l <"$WS/output.log")"
  # The state after a stop holds the full text of every instruction taken in since the start
  # before: none of them finishes, and the interrupted one is dropped only by the next start.
  if [ -e "$WS/.state.json" ]; then
    if jq -e . "$WS/.state.json" >/dev/null 2>&1; then
      cp "$WS/.state.json" "$WORK/snapshots/$STOPS.json"
      echo "$STOPS $lines" >>"$WORK/stops"
    else
      parse_failures=$((parse_failures + 1))
      echo "stop $STOPS: .state.json does not parse" >&2
    fi
  fi
}

# Runs an edit in the background, so the daemon can be stopped or started while it writes.
edit_in_background() {
  edit "$@" <"$WORK/add" &
  WRITER_PID=$!
}

wait_for_writer() {
  if [ -n "$WRITER_PID" ]; then wait "$WRITER_PID"; fi
  WRITER_PID=""
}

# A random pause of 0 to $1 milliseconds.
pause_ms() {
  local ms=$((RANDOM % ($1 + 1)))
  sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

# Writes into $WORK/add what a person adds next: one to four instructions (or $2), each
# committed by a commit line, except now and then the last one, which is left to the
# debounce; approval commands in between now and then. A text left open is closed by a commit
# line at the start of the next addition (unless the debounce took it in before), so each
# instruction line stays one instruction.
OPEN_TAIL=0
next_instructions() {
  local round="$1" count="${2:-$((RANDOM % 4 + 1))}" text="" i
  if ((OPEN_TAIL)); then text+=$'---\n'; fi
  OPEN_TAIL=0
  for ((i = 0; i < count; i++)); do
    local task="task $round.$i"
    echo "$task" >>"$WORK/committed"
    text+="$task"$'\n'
    if ((RANDOM % 5 == 0)); then text+="@approve $((RANDOM % 50 + 1))"$'\n'; fi
    if ((i < count - 1 || RANDOM % 3 != 0)); then
      text+=$'---\n'
    else
      OPEN_TAIL=1
    fi
  done
  printf '%s' "$text" >"$WORK/add"
}

# Writes into $WORK/add `count` instructions, each committed by its commit line, for one
# append: a chunk the daemon takes in over several polls.
large_chunk() {
  local round="$1" count="$2"
  {
    if ((OPEN_TAIL)); then printf -- '---\n'; fi
    python3 -c 'import sys; r, n = sys.argv[1], int(sys.argv[2])
sys.stdout.write("".join(f"task {r}.{i}\n---\n" for i in range(n)))' "$round" "$count"
  } >"$WORK/add"
  OPEN_TAIL=0
  python3 -c 'import sys; r, n = sys.argv[1], int(sys.argv[2])
sys.stdout.write("".join(f"task {r}.{i}\n" for i in range(n)))' "$round" "$count" \
    >>"$WORK/committed"
}

append_instructions() {
  next_instructions "$1"
  edit append <"$WORK/add"
}

state_differs() { ! cmp -s "$1" "$WS/.state.json"; }

# Sets PIECES and MS, how a file emptied while the daemon watched it is written back: mostly
# at once, now and then more slowly than a save in place may take (over 2.3 to 3 s).
rewrite_pace() {
  if ((RANDOM % 4 == 0)); then
    PIECES=4 MS=$((2300 + RANDOM % 700))
  else
    PIECES=$((RANDOM % 3 + 1)) MS=$((RANDOM % 300))
  fi
}

# Empties the file once the daemon has read it as it is, and writes it back with new
# instructions, in the background. A slow rewrite only when the daemon has been seen to take
# the file as emptied: a file found shorter without that is tampering after the grace.
truncate_and_rewrite() {
  rewrite_pace
  within 5 cursor_is settled || PIECES=1 MS=0
  edit truncate </dev/null
  within 5 cursor_is pending || PIECES=1 MS=0
  next_instructions "$1"
  edit_in_background rewrite "$PIECES" "$MS"
}

# The first start creates the file with its header; every edit below works on it.
start_and_wait
within 10 cursor_is settled || true
stop_daemon

read -r -a KINDS <<<"${ROUND_KINDS:-0 1 2 3 4 5 6 7 8 9 10 11 12}"
for ((round = 1; round <= ROUNDS; round++)); do
  case "${KINDS[RANDOM % ${#KINDS[@]}]}" in
    0)  # during start-up, with the append already waiting
      if [ -e "$FILE" ]; then append_instructions "$round"; fi
      start_daemon
      pause_ms 80
      stop_daemon
      ;;
    1)  # right after an append
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 20
      stop_daemon
      ;;
    2)  # somewhere within the second after an append
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 1000
      stop_daemon
      ;;
    3)  # two appends before the kill
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 600
      append_instructions "$round.b"
      pause_ms 100
      stop_daemon
      ;;
    4)  # a save in place with new instructions, the kill during or after it
      start_and_wait
      pause_ms 300
      next_instructions "$round"
      edit_in_background inplace $((RANDOM % 3 + 1)) $((RANDOM % 400))
      pause_ms 800
      stop_daemon
      wait_for_writer
      ;;
    5)  # a new copy renamed over the file
      start_and_wait
      pause_ms 300
      next_instructions "$round"
      edit rename <"$WORK/add"
      pause_ms 800
      stop_daemon
      ;;
    6)  # emptied and written back while the daemon watches, the kill at any moment
      start_and_wait
      truncate_and_rewrite "$round"
      pause_ms $((MS + 500))
      stop_daemon
      wait_for_writer
      ;;
    7)  # emptied, stopped and started again while empty, written back, perhaps another
        # restart while it is half written back
      start_and_wait
      within 5 cursor_is settled || true
      edit truncate </dev/null
      if ((RANDOM % 2)); then within 5 cursor_is pending || true; fi
      if ((RANDOM % 2)); then stop_daemon INT; else stop_daemon; fi
      start_and_wait
      rewrite_pace
      within 5 cursor_is pending || PIECES=1 MS=0
      next_instructions "$round"
      edit_in_background rewrite "$PIECES" "$MS"
      pause_ms $((MS + 300))
      if ((RANDOM % 2)); then
        stop_daemon
        start_and_wait
        pause_ms 500
      fi
      wait_for_writer
      pause_ms 600
      stop_daemon
      ;;
    8)  # a start in the middle of a save in place
      next_instructions "$round"
      edit_in_background inplace $((RANDOM % 3 + 1)) $((RANDOM % 400))
      start_daemon
      pause_ms 1500
      stop_daemon
      wait_for_writer
      ;;
    9)  # an interrupt within the second after an append
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 1000
      stop_daemon INT
      ;;
    10) # as soon as it logs the acceptance of the first of eight instructions appended at once:
        # the kill falls between the first hand-over and the cursor's save
      start_and_wait
      next_instructions "$round" 8
      edit append <"$WORK/add"
      within 10 log_has "$WS" "已受理：task $round.0" || true
      stop_daemon
      ;;
    11) # as soon as it rewrites .state.json after eight instructions appended at once
      start_and_wait
      cp "$WS/.state.json" "$WORK/state-before" 2>/dev/null || : >"$WORK/state-before"
      next_instructions "$round" 8
      edit append <"$WORK/add"
      within 10 state_differs "$WORK/state-before" || true
      stop_daemon
      ;;
    12) # thousands of instructions in one append, the stop in the middle of their intake:
        # as soon as the first is accepted, or a moment later
      start_and_wait
      large_chunk "$round" $((1000 + RANDOM % 4000))
      edit append <"$WORK/add"
      if ((RANDOM % 2)); then within 10 log_has "$WS" "已受理：task $round.0" || true; else pause_ms 200; fi
      if ((RANDOM % 3 == 0)); then stop_daemon INT; else stop_daemon; fi
      ;;
  esac
done

# A last run takes in whatever the stops left (the debounce commits an open text), until
# every committed line has been taken in or two minutes have passed.
start_daemon
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  missing="$(python3 "$CHECK" "$WORK" "$WS" "$ROUNDS" "$parse_failures" wait 2>/dev/null ||
    echo unreadable)"
  [ "$missing" = 0 ] && break
  sleep 0.5
done
kill -INT "$DAEMON_PID"
wait "$DAEMON_PID" || true
DAEMON_PID=""
python3 "$CHECK" "$WORK" "$WS" "$ROUNDS" "$parse_failures" final
