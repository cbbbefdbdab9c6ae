#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer, UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test (the slow group included).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/test}"

ENGINE_EXE="$(bash "$ROOT/scripts/setup.sh" | tail -n 1)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZERERIR_SANITIZE=ON -DZERERIR_WERROR=ON -DZERERIR_BENCH=ON \
  -DZERERIR_ENGINE_PATH="$ENGINE_EXE" >/dev/null
cmake --build "$BUILD" -j2
cd "$BUILD"
ctest --output-on-failure -j2 "$@"

# The real-engine tests once more, against the oldest engine version the daemon accepts
# (installed on first use). Skipped when arguments select tests for ctest above.
if [ "$#" -eq 0 ]; then
  MINIMUM_ENGINE="$(sed -n 's/.*MINIMUM_ENGINE_VERSION = "\(.*\)";/\1/p' \
    "$ROOT/src/engine/engine_version.h")"
  BUILD_DIR="$BUILD" bash "$ROOT/scripts/engine-matrix.sh" "$MINIMUM_ENGINE"
fi
