#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer, UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test (the slow group included). Without arguments it
# then runs the checks that need builds or machines of their own: the real-engine tests
# against the oldest accepted engine, Release builds with GCC and clang, the formatting, the
# Debian package and the service, the container, and the fault campaign. Arguments are
# handed to CTest and skip those checks (e.g. `scripts/test.sh -LE slow` while developing).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/test}"
JOBS="$(nproc)"

bash "$ROOT/scripts/setup.sh"
ENGINE_EXE="$(cat "$ROOT/.deps/engine-path")"

# Compiled objects are shared between the builds below and earlier runs when ccache is there.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${LAUNCHER[@]}" \
  -DZERERIR_SANITIZE=ON -DZERERIR_WERROR=ON -DZERERIR_BENCH=ON \
  -DZERERIR_ENGINE_PATH="$ENGINE_EXE" >/dev/null
cmake --build "$BUILD" -j"$JOBS"
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" "$@")
[ "$#" -eq 0 ] || exit 0

# The real-engine tests once more, against the oldest engine version the daemon accepts
# (installed on first use).
MINIMUM_ENGINE="$(sed -n 's/.*MINIMUM_ENGINE_VERSION = "\(.*\)";/\1/p' \
  "$ROOT/src/engine/engine_version.h")"
BUILD_DIR="$BUILD" bash "$ROOT/scripts/engine-matrix.sh" "$MINIMUM_ENGINE"

# Release builds of everything with warnings as errors, with GCC (in the Debian package's
# build directory, which the package check below then reuses) and with clang; the clang build
# runs the tests that need no real engine.
echo "test: Release build with g++"
CXX=g++ cmake -S "$ROOT" -B "$ROOT/build/package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr "${LAUNCHER[@]}" -DZERERIR_WERROR=ON -DZERERIR_TESTS=ON \
  -DZERERIR_BENCH=ON >/dev/null
cmake --build "$ROOT/build/package" -j"$JOBS"
echo "test: Release build with clang++"
CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build/release-clang" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${LAUNCHER[@]}" -DZERERIR_WERROR=ON -DZERERIR_TESTS=ON -DZERERIR_BENCH=ON >/dev/null
cmake --build "$ROOT/build/release-clang" -j"$JOBS"
(cd "$ROOT/build/release-clang" && ctest --output-on-failure -j"$JOBS" -LE 'slow|e2e')

# Formatting of every C++ file.
(cd "$ROOT" && git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror)

# The Debian package (its files, lintian), then the package under systemd in a container
# (skipped, with the reason, where this machine cannot boot one).
bash "$ROOT/scripts/package.sh" --check >/dev/null
bash "$ROOT/scripts/service-test.sh"

# The daemon in its container, where podman can run containers.
if reason="$(bash "$ROOT/scripts/container-test.sh" --can-run)"; then
  BUILD_DIR="$BUILD" bash "$ROOT/scripts/container-test.sh"
else
  echo "container test skipped: $reason"
fi

# The fault campaign: each libFuzzer target for 20 s (a clang build of its own), then 50 kills
# of the daemon at random moments of its intake.
bash "$ROOT/scripts/fuzz.sh" 20
BUILD_DIR="$BUILD" bash "$ROOT/scripts/crash-campaign.sh" 50
