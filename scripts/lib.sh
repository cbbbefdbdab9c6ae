# shellcheck shell=bash disable=SC2034  # sourced; the sourcing script uses what it sets
# What the scripts share (sourced): the messages, the polling and stopping, the readers of a
# workspace's files, the engine versions and the approval loop that the demo's smoke run, the
# container, Kubernetes, Swarm and service tests each go through with their own way of starting
# the daemon.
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

# wait_while CHECK DESCRIPTION DEADLINE COMMAND...: wait_for --while CHECK, or wait_for alone
# when CHECK is "".
wait_while() {
  local check=$1
  shift
  if [ -n "$check" ]; then wait_for --while "$check" "$@"; else wait_for "$@"; fi
}

# wait_step CHECK DESCRIPTION COMMAND...: a step of the daemon under test: wait_while with the
# script's STEP_DEADLINE.
wait_step() {
  local check=$1 what=$2
  shift 2
  wait_while "$check" "$what" "$STEP_DEADLINE" "$@"
}

# A CHECK for wait_for: the process PID still runs.
running() { kill -0 "$1" 2>/dev/null || { echo "process $1 has ended"; return 1; }; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# stop_process PID SIGNAL GRACE: sends SIGNAL to PID (0 sends none, for a process asked to end
# some other way), waits until it has ended and kills it once GRACE seconds have passed; leaves
# its exit status in STOPPED_STATUS (127 for a process that is not this shell's child). An
# empty PID is nothing to stop.
stop_process() {
  local pid=$1 deadline=$((SECONDS + $3))
  STOPPED_STATUS=0
  [ -n "$pid" ] || return 0
  # Polled rather than waited for: a trapped signal would end `wait` before the process. The
  # shell's own notice of a child killed by a signal goes nowhere, as `wait 2>/dev/null` has it.
  {
    kill -s "$2" "$pid" || true
    until ended "$pid"; do
      if [ "$SECONDS" -ge "$deadline" ]; then kill -s KILL "$pid" || true; fi
      sleep 0.05
    done
    wait "$pid" || STOPPED_STATUS=$?
  } 2>/dev/null
}

# ---- the workspace ----

# The daemon's files in a workspace, each reader given the workspace's directory as this shell
# sees it (the demo's folder, a volume, a container's root). An output.log or status.json not
# written yet holds nothing.

# The daemon's last line of output.log after an orderly stop.
GOODBYE="收到中断信号，lumorad 退出"

# log_has WORKSPACE TEXT: a line of output.log holds TEXT.
log_has() { grep -qF -- "$2" "$1/output.log" 2>/dev/null; }
# log_count WORKSPACE TEXT: the number of lines of output.log that hold TEXT.
log_count() {
  local count
  count="$(grep -cF -- "$2" "$1/output.log" 2>/dev/null)" || true
  echo "${count:-0}"
}
# expect_log WORKSPACE TEXT...: fails on the first TEXT that output.log lacks.
expect_log() {
  local workspace=$1 text
  shift
  for text in "$@"; do
    log_has "$workspace" "$text" || fail "output.log lacks \"$text\""
  done
}
# starts_are WORKSPACE N: output.log shows N starts of the daemon of the script's VERSION.
starts_are() { [ "$(log_count "$1" "zererir $VERSION 启动")" -eq "$2" ]; }
# goodbye_last WORKSPACE: the last line of output.log is the goodbye line.
goodbye_last() { tail -n 1 "$1/output.log" 2>/dev/null | grep -qF -- "$GOODBYE"; }
# instruction_ended WORKSPACE N: output.log shows instruction #N done or failed.
instruction_ended() { log_has "$1" "指令 #$2 完成" || log_has "$1" "指令 #$2 失败"; }
# status_is WORKSPACE STATE: status.json shows the daemon in STATE.
status_is() { grep -qF "\"state\": \"$2\"" "$1/status.json" 2>/dev/null; }
# session_id WORKSPACE: the engine session .state.json records, or nothing.
session_id() { jq -r '.session_id // empty' "$1/.state.json"; }
# append_to WORKSPACE TEXT: appends TEXT to instructions.md from this shell, as a person would.
append_to() { printf '%s' "$2" >>"$1/instructions.md"; }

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

# approval_scenario WORKSPACE DEADLINE CHECK START [APPEND]: the loop a person goes through on
# the model endpoint scripted by DEMO_SCENARIO, checked step by step, with the caller's way
# of running the daemon:
#   WORKSPACE  the workspace directory as this shell sees it
#   DEADLINE   seconds for each awaited step
#   CHECK      what must hold while waiting (see wait_for), or "" for nothing
#   START      a command line that starts the daemon on the workspace
#   APPEND     a command that appends its one argument to instructions.md as a person would
#              (default: append_to WORKSPACE)
# The instruction is appended, its tool use waits for approval (output.log and status.json
# show it), "@approve 1" is appended, the instruction ends with the closing reply and the
# approved command has written hello.txt. The daemon is left running.
approval_scenario() {
  local workspace=$1 deadline=$2 check=$3 start=$4
  local append=(append_to "$workspace")
  [ -z "${5:-}" ] || append=("$5")
  $start
  wait_while "$check" "the daemon to create instructions.md" "$deadline" \
    test -f "$workspace/instructions.md"
  "${append[@]}" "$DEMO_INSTRUCTION"$'\n---\n'
  wait_while "$check" "the approval request" "$deadline" \
    log_has "$workspace" "[待审批] #1 Bash: "
  wait_while "$check" "status.json to show the request" "$deadline" \
    status_is "$workspace" waiting_approval
  ok "instruction #1 waits for approval: output.log shows [待审批] #1 Bash, status.json waiting_approval"
  "${append[@]}" $'@approve 1\n'
  wait_while "$check" "the end of instruction #1" "$deadline" \
    instruction_ended "$workspace" 1
  expect_log "$workspace" "[回复] 好的" "审批 #1 已通过" "[回复] hello.txt 已写好。" "指令 #1 完成"
  [ "$(cat "$workspace/hello.txt" 2>/dev/null)" = "$DEMO_HELLO" ] ||
    fail "the approved Bash command did not write hello.txt into the workspace"
  ok "@approve 1: the approved Bash command wrote hello.txt; output.log: 审批 #1 已通过," \
    "the closing reply, 指令 #1 完成"
}
