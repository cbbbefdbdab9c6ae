#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds (default 20):
# the line grammar, the UTF-8 decoder against ICU, the state loader (load, save, load again
# gives the same bytes) and the configuration loader. Each target keeps its corpus in
# build/fuzz/corpus/NAME, so later runs go on from what earlier ones found.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"
SECONDS_EACH="${1:-20}"
shift || true
TARGETS=("$@")
[ "${#TARGETS[@]}" -gt 0 ] || TARGETS=(grammar_fuzz decoder_fuzz state_fuzz config_fuzz)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DZERERIR_FUZZ=ON -DZERERIR_TESTS=OFF -DZERERIR_BENCH=OFF \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
  >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target "${TARGETS[@]}"

for target in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$target" "$BUILD/crashes/$target"
  echo "fuzz: $target for $SECONDS_EACH s"
  "$BUILD/tests/fuzz/$target" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$target/" "$BUILD/corpus/$target" \
    2>"$BUILD/$target.log" || { tail -n 40 "$BUILD/$target.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$BUILD/$target.log" |
    sed "s/^/fuzz: $target /"
done
