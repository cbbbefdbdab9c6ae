#!/usr/bin/env bash
# Kills the daemon with SIGKILL at N random moments while instructions are appended, restarts
# it each time, and checks what a person relies on: nothing committed is lost, instruction ids
# never repeat, .state.json always parses, and an instruction is taken in twice only when a
# restart lay between the two acceptances (the hand-over is at least once).
#
#   scripts/crash-campaign.sh N        (N rounds, default 50)
#
# Uses the daemon and the fake engine of the build in BUILD_DIR (default build/test), which
# must have been built before. Needs python3 for the checks.
set -euo pipefail

ROUNDS="${1:-50}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/test}"
DAEMON="$BUILD/zererir"
ENGINE="$BUILD/tests/fakes/fake_engine"
for program in "$DAEMON" "$ENGINE"; do
  [ -x "$program" ] || { echo "crash-campaign: $program is missing; build it first" >&2; exit 2; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zererir-campaign-XXXXXX")"
DAEMON_PID=""
cleanup() {
  if [ -n "$DAEMON_PID" ]; then kill -KILL "$DAEMON_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

WS="$WORK/ws"
mkdir -p "$WS" "$WORK/snapshots"
# The engine works on its first instruction until it is stopped, so every later instruction
# stays queued with its full text in .state.json.
echo '{"steps": [{"hang": true}]}' >"$WORK/scenario.json"
cat >"$WORK/config.json" <<EOF
{"workspace": "$WS", "endpoint": "http://127.0.0.1:9", "model": "campaign",
 "debounce_seconds": 0.5, "cli_path": "$ENGINE"}
EOF
export FAKE_ENGINE_SCENARIO="$WORK/scenario.json"
: >"$WORK/committed"  # every instruction line appended, one per line

start_daemon() {
  "$DAEMON" --config "$WORK/config.json" >>"$WORK/daemon.out" 2>>"$WORK/daemon.err" &
  DAEMON_PID=$!
}

kill_daemon() {
  kill -KILL "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}

starts_logged() {
  if [ -e "$WS/output.log" ]; then grep -c '\] \[系统\] zererir .* 启动（' "$WS/output.log" || true
  else echo 0; fi
}

# Starts the daemon and waits (up to ten seconds) until it has logged its start line.
start_and_wait() {
  local before
  before="$(starts_logged)"
  start_daemon
  for _ in $(seq 200); do
    [ "$(starts_logged)" -gt "$before" ] && return
    sleep 0.05
  done
}

# A random pause of 0 to $1 milliseconds.
pause_ms() {
  local ms=$((RANDOM % ($1 + 1)))
  sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

# One append: one to four instructions, each committed by a commit line, except now and then
# the last one, which is left to the debounce; approval commands in between now and then. A
# text left open is closed by a commit line at the start of the next append (unless the
# debounce took it in before), so each instruction line stays one instruction.
OPEN_TAIL=0
append_instructions() {
  local round="$1" count=$((RANDOM % 4 + 1)) text="" i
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
  printf '%s' "$text" >>"$WS/instructions.md"
}

parse_failures=0
for ((round = 1; round <= ROUNDS; round++)); do
  case $((RANDOM % 4)) in
    0)  # during start-up, with the append already waiting
      if [ -e "$WS/instructions.md" ]; then append_instructions "$round"; fi
      start_daemon
      pause_ms 80
      ;;
    1)  # right after an append
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 20
      ;;
    2)  # somewhere within the second after an append
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 1000
      ;;
    3)  # two appends before the kill
      start_and_wait
      pause_ms 300
      append_instructions "$round"
      pause_ms 600
      append_instructions "$round.b"
      pause_ms 100
      ;;
  esac
  kill_daemon
  # The state after a kill holds the full text of every instruction taken in since the start
  # before: none of them finishes, and the interrupted one is dropped only by the next start.
  if [ -e "$WS/.state.json" ]; then
    if python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8"))' \
      "$WS/.state.json" 2>/dev/null; then
      cp "$WS/.state.json" "$WORK/snapshots/$round.json"
    else
      parse_failures=$((parse_failures + 1))
      echo "round $round: .state.json does not parse" >&2
    fi
  fi
done

read -r -d '' CHECK <<'PYTHON' || true
import json, os, re, sys
work, ws, rounds, parse_failures, mode = sys.argv[1:]
committed = [t for t in open(f"{work}/committed", encoding="utf-8").read().split("\n") if t]
texts = {}  # instruction id -> full text, from every snapshot and the current state
reused = set()  # ids found with two different texts
paths = [f"{work}/snapshots/{name}" for name in os.listdir(f"{work}/snapshots")]
paths.append(f"{ws}/.state.json")
for path in paths:
    if os.path.exists(path):
        state = json.load(open(path, encoding="utf-8"))
        for entry in list(state["queue"]) + ([state["current"]] if state["current"] else []):
            if texts.get(entry["id"], entry["text"]) != entry["text"]:
                reused.add(entry["id"])
            texts[entry["id"]] = entry["text"]
task_ids = {}  # instruction line -> ids of the instructions holding it
for number, text in texts.items():
    for line in text.split("\n"):
        task_ids.setdefault(line, set()).add(number)
lost = [t for t in committed if t not in task_ids]
if mode == "wait":
    print(len(lost))
    sys.exit(0)

entries = open(f"{ws}/output.log", encoding="utf-8").read().split("\n")
accepted_at = {}  # id -> indexes of its acceptance entries
starts = []
for index, line in enumerate(entries):
    if "] [系统] zererir " in line and " 启动（" in line:
        starts.append(index)
    match = re.match(r"\[[^]]*\] \[用户\] 指令 #(\d+) 已受理：", line)
    if match:
        accepted_at.setdefault(int(match.group(1)), []).append(index)
repeated_ids = sorted(set(n for n, at in accepted_at.items() if len(at) > 1) | reused)
# The queue saves before it logs: a kill in between leaves an instruction queued without its
# acceptance entry, which is no loss.
without_entry = sorted(n for n in texts if n not in accepted_at)
# A line in two instructions is the at-least-once hand-over only when a start lies between
# their acceptances.
duplicated = {t: ids for t, ids in task_ids.items() if len(ids) > 1 and t in set(committed)}
unexplained = []
for task, ids in duplicated.items():
    at = sorted(accepted_at[n][0] for n in ids if n in accepted_at)
    if any(not any(a < s < b for s in starts) for a, b in zip(at, at[1:])):
        unexplained.append(task)
unknown = sorted(t for t in task_ids if t.startswith("task ") and t not in set(committed))

print(f"rounds: {rounds}, daemon starts: {len(starts)}")
print(f"instruction lines committed: {len(committed)}, instructions accepted: {len(texts)} "
      f"({len(without_entry)} of them killed between their save and their log entry)")
print(f"lost: {len(lost)}, id repeats: {len(repeated_ids)}, unparsable state files: {parse_failures}")
print(f"lines taken in again after a restart (at least once): {len(duplicated) - len(unexplained)}, "
      f"twice without a restart between: {len(unexplained)}, never appended: {len(unknown)}")
failed = lost or repeated_ids or unexplained or unknown or int(parse_failures)
for name, items in (("lost", lost), ("repeated ids", repeated_ids),
                    ("taken twice without a restart", unexplained), ("never appended", unknown)):
    if items:
        print(f"{name}: {items[:10]}")
print("FAILED" if failed else "OK")
sys.exit(1 if failed else 0)
PYTHON

# A last run takes in whatever the kills left (the debounce commits an open text), until
# every committed line has been taken in or two minutes have passed.
start_daemon
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  missing="$(python3 -c "$CHECK" "$WORK" "$WS" "$ROUNDS" "$parse_failures" wait 2>/dev/null ||
    echo unreadable)"
  [ "$missing" = 0 ] && break
  sleep 0.5
done
kill -INT "$DAEMON_PID"
wait "$DAEMON_PID" || true
DAEMON_PID=""
python3 -c "$CHECK" "$WORK" "$WS" "$ROUNDS" "$parse_failures" final
