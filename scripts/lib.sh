# shellcheck shell=bash disable=SC2034  # sourced; the sourcing script uses what it sets
# What the scripts share (sourced): the messages, the polling, the engine versions and the
# approval loop that the demo's smoke run, the container test and the service test each go
# through with their own way of starting the daemon.
#
# Messages carry the script's name (SCRIPT: the file's name without .sh). A script
# may define on_failure, which die and fail call before they exit, to show what helps with
# the failure.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SCRIPT="$(basename "$0" .sh)"

# ---- messages ----

say() { printf '%s: %s\n' "$SCRIPT" "$*" >&2; }
ok() { printf '%s: ok: %s\n' "$SCRIPT" "$*" >&2; }
# die: the script cannot go on; fail: a check found a fault.
die() {
  printf '%s: %s\n' "$SCRIPT" "$*" >&2
  _failure_context
  exit 1
}
fail() {
  printf '%s: FAILED: %s\n' "$SCRIPT" "$*" >&2
  _failure_context
  exit 1
}
# The script cannot run here and that is no fault: says why and exits 0.
skip() {
  printf '%s: skipped: %s\n' "$SCRIPT" "$*"
  exit 0
}
_failure_context() {
  if declare -F on_failure >/dev/null; then on_failure || true; fi
}

# ---- waiting ----

# wait_for [--while CHECK] DESCRIPTION DEADLINE COMMAND...: runs COMMAND every 0.2 s until it
# succeeds; fails after DEADLINE seconds. CHECK (a command line, split on blanks) must hold for
# the wait to make sense, such as the daemon still running: once it fails, the wait fails with
# what CHECK printed. A CHECK that exits 130 (the script is being interrupted) ends the script
# with 130.
wait_for() {
  local check=""
  if [ "$1" = --while ]; then
    check=$2
    shift 2
  fi
  local what=$1 limit=$2 deadline=$((SECONDS + $2)) reason status
  shift 2
  until "$@"; do
    if [ -n "$check" ]; then
      status=0
      reason="$($check)" || status=$?
      [ "$status" -ne 130 ] || exit 130
      [ "$status" -eq 0 ] || fail "gave up waiting for $what: $reason"
    fi
    [ "$SECONDS" -lt "$deadline" ] || fail "gave up waiting for $what after $limit s"
    sleep 0.2
  done
}

# within SECONDS COMMAND...: runs COMMAND every 0.05 s until it succeeds (status 0) or SECONDS
# have passed (status 1): for waits whose end is no fault by itself.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# A CHECK for wait_for: the process PID still runs.
running() { kill -0 "$1" 2>/dev/null || { echo "process $1 has ended"; return 1; }; }

# ---- the engine versions ----

# ENGINE_PACKAGE, PINNED_ENGINE_VERSION and MINIMUM_ENGINE_VERSION from engine-versions.env,
# the file the build reads them from too.
_read_engine_versions() {
  local name value
  while IFS='=' read -r name value; do
    case $name in
      ENGINE_PACKAGE | PINNED_ENGINE_VERSION | MINIMUM_ENGINE_VERSION)
        printf -v "$name" '%s' "$value"
        ;;
    esac
  done <"$ROOT/engine-versions.env"
}
_read_engine_versions
if [ -z "${PINNED_ENGINE_VERSION:-}" ] || [ -z "${MINIMUM_ENGINE_VERSION:-}" ] ||
  [ -z "${ENGINE_PACKAGE:-}" ]; then
  die "engine-versions.env lacks a version or the package"
fi

# ---- the approval loop ----

# The scripted conversation of the loop: a Bash tool use that writes hello.txt, then the
# closing reply.
DEMO_SCENARIO="$ROOT/tests/fakes/scenarios/demo.json"
DEMO_INSTRUCTION='在工作区里写一个 hello.txt'
DEMO_HELLO='你好，zererir'

# approval_scenario WORKSPACE DEADLINE CHECK START APPEND: the loop a person goes through on
# the model endpoint scripted by DEMO_SCENARIO, checked step by step, with the caller's way
# of running the daemon:
#   WORKSPACE  the workspace directory as this shell sees it
#   DEADLINE   seconds for each awaited step
#   CHECK      what must hold while waiting (see wait_for), or "" for nothing
#   START      a command line that starts the daemon on the workspace
#   APPEND     a command that appends its one argument to instructions.md as a person would
# The instruction is appended, its tool use waits for approval (output.log and status.json
# show it), "@approve 1" is appended, the instruction ends with the closing reply and the
# approved command has written hello.txt. The daemon is left running.
approval_scenario() {
  local workspace=$1 deadline=$2 check=$3 start=$4 append=$5 expected
  local guard=()
  [ -z "$check" ] || guard=(--while "$check")
  $start
  wait_for "${guard[@]}" "the daemon to create instructions.md" "$deadline" \
    test -f "$workspace/instructions.md"
  "$append" "$DEMO_INSTRUCTION"$'\n---\n'
  wait_for "${guard[@]}" "the approval request" "$deadline" \
    _log_has "$workspace" "[待审批] #1 Bash: "
  wait_for "${guard[@]}" "status.json to show the request" "$deadline" \
    grep -qF '"state": "waiting_approval"' "$workspace/status.json"
  ok "instruction #1 waits for approval: output.log shows [待审批] #1 Bash, status.json waiting_approval"
  "$append" $'@approve 1\n'
  wait_for "${guard[@]}" "the end of instruction #1" "$deadline" \
    _instruction_ended "$workspace" 1
  for expected in "[回复] 好的" "审批 #1 已通过" "[回复] hello.txt 已写好。" "指令 #1 完成"; do
    _log_has "$workspace" "$expected" || fail "output.log lacks \"$expected\""
  done
  [ "$(cat "$workspace/hello.txt" 2>/dev/null)" = "$DEMO_HELLO" ] ||
    fail "the approved Bash command did not write hello.txt into the workspace"
  ok "@approve 1: the approved Bash command wrote hello.txt; output.log: 审批 #1 已通过," \
    "the closing reply, 指令 #1 完成"
}

_log_has() { grep -qF -- "$2" "$1/output.log" 2>/dev/null; }
_instruction_ended() { _log_has "$1" "指令 #$2 完成" || _log_has "$1" "指令 #$2 失败"; }
