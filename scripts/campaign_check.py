"""The crash campaign's verdict on its work directory (scripts/crash-campaign.sh runs it).

    campaign_check.py WORK WS ROUNDS PARSE_FAILURES final|wait

WORK is the campaign's directory (committed: every instruction line appended; snapshots/N.json:
the state file as stop N left it; stops: per stop its number and the lines output.log held),
WS the daemon's workspace, ROUNDS the number of rounds run and PARSE_FAILURES the number of
stops after which .state.json did not parse.

  wait   prints how much is still missing (the committed lines never taken in, and one more
         while the saved cursor has not reached the end of instructions.md); 0 once the last
         run has taken in everything
  final  prints the report and OK or FAILED, and exits 0 or 1 accordingly
"""

import json
import os
import re
import sys

USAGE = "usage: campaign_check.py WORK WS ROUNDS PARSE_FAILURES final|wait"


def main(argv):
    if (len(argv) != 5 or argv[4] not in ("final", "wait") or not argv[2].isdigit()
            or not argv[3].isdigit() or not os.path.isdir(argv[0])
            or not os.path.isdir(argv[1])):
        print(USAGE, file=sys.stderr)
        return 2
    work, ws, rounds, parse_failures, mode = argv
    committed = [t for t in open(f"{work}/committed", encoding="utf-8").read().split("\n") if t]
    texts = {}  # instruction id -> full text, from every snapshot and the current state
    reused = set()  # ids found with two different texts
    snapshots = {}  # stop number -> the state that stop left
    for name in os.listdir(f"{work}/snapshots"):
        snapshots[int(name.split(".")[0])] = json.load(
            open(f"{work}/snapshots/{name}", encoding="utf-8"))
    states = list(snapshots.values())
    if os.path.exists(f"{ws}/.state.json"):
        states.append(json.load(open(f"{ws}/.state.json", encoding="utf-8")))
    for state in states:
        for entry in list(state["queue"]) + ([state["current"]] if state["current"] else []):
            if texts.get(entry["id"], entry["text"]) != entry["text"]:
                reused.add(entry["id"])
            texts[entry["id"]] = entry["text"]
    task_ids = {}  # instruction line -> ids of the instructions holding it
    for number, text in texts.items():
        for line in text.split("\n"):
            task_ids.setdefault(line, set()).add(number)
    lost = [t for t in committed if t not in task_ids]
    # The last run has taken in the whole file once its saved cursor has reached the end.
    current = (json.load(open(f"{ws}/.state.json", encoding="utf-8"))
               if os.path.exists(f"{ws}/.state.json") else {})
    cursor = current.get("instructions", {})
    at_end = cursor.get("offset") == os.path.getsize(f"{ws}/instructions.md")
    if mode == "wait":
        print(len(lost) + (0 if at_end else 1))
        return 0

    entries = open(f"{ws}/output.log", encoding="utf-8").read().split("\n")
    accepted_at = {}  # id -> indexes of its acceptance entries
    starts = []
    halts = [line for line in entries if "] [系统] 已停机" in line]
    # The approval commands appended here name no waiting request, and are refused as such.
    errors = [line for line in entries if "] [错误] " in line and "审批编号" not in line]
    for index, line in enumerate(entries):
        if "] [系统] zererir " in line and " 启动（" in line:
            starts.append(index)
        match = re.match(r"\[[^]]*\] \[用户\] 指令 #(\d+) 已受理：", line)
        if match:
            accepted_at.setdefault(int(match.group(1)), []).append(index)
    repeated_ids = sorted(set(n for n, at in accepted_at.items() if len(at) > 1) | reused)
    # The queue saves before it logs: a stop in between leaves an instruction queued without its
    # acceptance entry, which is no loss.
    without_entry = sorted(n for n in texts if n not in accepted_at)

    stops = [row for row in open(f"{work}/stops", encoding="utf-8").read().split("\n") if row]
    committed_set = set(committed)
    replayed = sorted(t for t, ids in task_ids.items() if len(ids) > 1 and t in committed_set)
    unknown = sorted(t for t in task_ids if t.startswith("task ") and t not in committed_set)

    print(f"rounds: {rounds}, daemon starts: {len(starts)}, stops: {len(stops)}")
    print(f"instruction lines committed: {len(committed)}, instructions accepted: {len(texts)} "
          f"({len(without_entry)} of them stopped between their save and their log entry)")
    print(f"lost: {len(lost)}, replayed: {len(replayed)}, halts: {len(halts)}, "
          f"id repeats: {len(repeated_ids)}, unparsable state files: {parse_failures}, "
          f"never appended: {len(unknown)}, error entries: {len(errors)}, "
          f"cursor at the end: {'yes' if at_end else 'no'}")
    failed = (lost or replayed or halts or repeated_ids or unknown or errors or not at_end
              or int(parse_failures))
    for name, items in (("lost", lost), ("replayed", replayed), ("halts", halts),
                        ("repeated ids", repeated_ids), ("never appended", unknown),
                        ("error entries", errors)):
        if items:
            print(f"{name}: {items[:10]}")
    print("FAILED" if failed else "OK")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
