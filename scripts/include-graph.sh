#!/usr/bin/env bash
# The include graph of src/: which unit includes which, as a Graphviz drawing on standard
# output (a unit is a file pair; its .h and .cpp are one node, named by its path without the
# extension). With --check it prints nothing but the edges that break the layering and fails
# when there are any:
#
#   - the folders of src/ are layers, bottom first: base, process, engine, rules, config,
#     record, intake, approval, run, telling, and src/ itself at the top (the daemon, the
#     check, the programs' mains). A unit includes only units of its own folder and of the
#     folders below it;
#   - outside src/engine/, only the engine client's public headers (run.h, options.h,
#     engine_version.h, engine_error.h) are included from it.
#
# The edges are the preprocessor's own view of each file's direct includes (the ones it
# resolves in src/), so a commented-out include does not count.
#
#   scripts/include-graph.sh            the drawing (dot -Tsvg to see it)
#   scripts/include-graph.sh --check    the rules above
#
# INCLUDE_GRAPH_SRC names another source tree to look at (the check's own test uses it).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SRC="${INCLUDE_GRAPH_SRC:-$ROOT/src}"
ENGINE_PUBLIC="engine/run engine/options engine/engine_version engine/engine_error"
LAYERS=(base process engine rules config record intake approval run telling)

unit_of() { local path="${1#"$SRC"/}"; echo "${path%.*}"; }

# The "from to" lines of one file's direct includes of other files of src/.
file_edges() {
  local file="$1" listing included
  # -H lists every header opened, dotted by depth; depth one is a direct include.
  # A file that does not preprocess would lose its edges silently: fail instead.
  if ! listing="$(g++ -std=c++20 -E -H -I"$SRC" -I"$GENERATED" -x c++ "$file" -o /dev/null 2>&1)"; then
    echo "include-graph: cannot preprocess $file:" >&2
    echo "$listing" >&2
    return 1
  fi
  sed -n 's/^\. //p' <<<"$listing" | while IFS= read -r included; do
    included="$(realpath -m "$included")"
    [[ "$included" == "$SRC"/* ]] || continue
    echo "$(unit_of "$file") $(unit_of "$included")"
  done
}

# One "from to" line per direct include between two files of src/, file pairs merged; the
# files are preprocessed side by side, one per core.
edges() {
  export SRC GENERATED
  export -f unit_of file_edges
  # shellcheck disable=SC2016  # $1 is the file, expanded by the shell xargs starts
  find "$SRC" \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -n 1 -P "$(nproc)" bash -c 'file_edges "$1"' _
}

# The rank of a unit's layer: its folder's place in LAYERS; the top (no folder, or one that
# is no layer) above them all.
layer_of() {
  local unit="$1" rank
  if [[ "$unit" == */* ]]; then
    for rank in "${!LAYERS[@]}"; do
      [[ "${unit%%/*}" == "${LAYERS[$rank]}" ]] && { echo "$rank"; return; }
    done
  fi
  echo "${#LAYERS[@]}"
}

breaks_layering() {
  local from="$1" to="$2"
  if [[ "$to" == engine/* && "$from" != engine/* ]]; then
    [[ " $ENGINE_PUBLIC " == *" $to "* ]] || return 0
  fi
  (($(layer_of "$to") > $(layer_of "$from")))
}

# Headers the build generates from src/NAME.h.in stand empty here: only their names matter.
GENERATED="$(mktemp -d)"
trap 'rm -rf "$GENERATED"' EXIT
while IFS= read -r template; do
  header="${template#"$SRC"/}"
  mkdir -p "$GENERATED/$(dirname "$header")"
  touch "$GENERATED/${header%.in}"
done < <(find "$SRC" -name '*.h.in')

EDGES_FILE="$GENERATED/edges"
edges >"$EDGES_FILE"
ALL_EDGES="$(awk '$1 != $2' "$EDGES_FILE" | sort -u)"

if [[ "${1:-}" == "--check" ]]; then
  broken=0
  while read -r from to; do
    [[ -n "$from" ]] || continue
    if breaks_layering "$from" "$to"; then
      echo "include-graph: $from includes $to" >&2
      broken=1
    fi
  done <<<"$ALL_EDGES"
  exit "$broken"
fi

echo "digraph src {"
echo "  rankdir=LR; node [shape=box, fontsize=10];"
while read -r from to; do
  [[ -n "$from" ]] && echo "  \"$from\" -> \"$to\";"
done <<<"$ALL_EDGES"
echo "}"
