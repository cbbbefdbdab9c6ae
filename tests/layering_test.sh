#!/usr/bin/env bash
# The layering check on the tree as it is, which must pass, and on copies of it each given
# one include against the layers, which must fail and name that include.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CHECK="$ROOT/scripts/include-graph.sh"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "layering test: $*" >&2
  exit 1
}

bash "$CHECK" --check || fail "the tree itself breaks the layering"

# Each case: the file given the include, the header it includes, the edge the check names.
cases=(
  "base/files.cpp|record/state.h|base/files includes record/state"
  "record/queue.cpp|run/worker.h|record/queue includes run/worker"
  "engine/run.cpp|rules/permission_rule.h|engine/run includes rules/permission_rule"
  "intake/watcher.cpp|engine/session.h|intake/watcher includes engine/session"
)
for row in "${cases[@]}"; do
  IFS='|' read -r file header edge <<<"$row"
  rm -rf "$WORK/src"
  cp -r "$ROOT/src" "$WORK/src"
  # The engine's private header of the last case need not exist: an empty one stands in.
  [ -e "$WORK/src/$header" ] || : >"$WORK/src/$header"
  printf '#include "%s"\n' "$header" >>"$WORK/src/$file"
  if errors="$(INCLUDE_GRAPH_SRC="$WORK/src" bash "$CHECK" --check 2>&1)"; then
    fail "$file including $header passed the check"
  fi
  [[ "$errors" == *"include-graph: $edge"* ]] || fail "the check did not name '$edge': $errors"
done
echo "layering test: the tree passes; ${#cases[@]} includes against the layers are each refused"
