#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer, UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test (the slow group included). Without arguments it
# then runs the demo's smoke run and the checks that need builds or machines of their own:
# the real-engine tests against the oldest accepted engine, Release builds with GCC and clang,
# the formatting and shellcheck, the Debian package and the service, the container, the
# Kubernetes pod under podman, the Docker Swarm stack, and the fault campaign.
# Arguments are handed to CTest and skip those checks (e.g. `scripts/test.sh -LE '^slow$'`
# while developing).
# At the end, passed or failed, it prints how long each stage took.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BUILD="${BUILD_DIR:-$ROOT/build/test}"
JOBS="$(nproc)"

# Stage times: each stage runs from its begin_stage to the next one (or to the end), so a
# failing command under `set -e` still leaves its stage in the table, marked failed.
STAGE_TIMES=()
STAGE_NAME=""
STAGE_START=0
STRESS_PID=""
end_stage() {
  local mark="${1:-}"
  [ -n "$STAGE_NAME" ] || return 0
  STAGE_TIMES+=("$(printf '%6d s  %s%s' "$((SECONDS - STAGE_START))" "$STAGE_NAME" "$mark")")
  STAGE_NAME=""
}
begin_stage() {
  end_stage
  STAGE_NAME="$1"
  STAGE_START=$SECONDS
  say "$1"
}
stop_load() {
  [ -n "$STRESS_PID" ] || return 0
  kill "$STRESS_PID" 2>/dev/null || true
  wait "$STRESS_PID" 2>/dev/null || true
  STRESS_PID=""
}
finish() {
  local status=$?
  stop_load
  if [ "$status" -eq 0 ]; then end_stage; else end_stage "  (failed)"; fi
  say "stage times"
  printf '  %s\n' "${STAGE_TIMES[@]}"
  printf '%8d s  total\n' "$SECONDS"
  exit "$status"
}
trap finish EXIT

begin_stage "set-up"
bash "$ROOT/scripts/setup.sh"
ENGINE_EXE="$(cat "$ROOT/.deps/engine-path")"

# Compiled objects are shared between the builds below and earlier runs when ccache is there.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

begin_stage "sanitized build"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${LAUNCHER[@]}" \
  -DZERERIR_SANITIZE=ON -DZERERIR_WERROR=ON -DZERERIR_BENCH=ON \
  -DZERERIR_ENGINE_PATH="$ENGINE_EXE" >/dev/null
cmake --build "$BUILD" -j"$JOBS"
begin_stage "tests, sanitized"
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" "$@")
[ "$#" -eq 0 ] || exit 0

# The README's first command, as a smoke run: the demo on the daemon and the endpoint just
# built, with the pinned engine, through the approval loop to an orderly stop.
begin_stage "demo smoke run"
DEMO_SMOKE=1 DEMO_BUILD_DIR="$BUILD" DEMO_DIR="$BUILD/demo" bash "$ROOT/scripts/demo.sh"

# The real-engine tests once more, against the oldest engine version the daemon accepts
# (installed on first use).
begin_stage "real-engine tests, oldest engine"
BUILD_DIR="$BUILD" bash "$ROOT/scripts/engine-matrix.sh" "$MINIMUM_ENGINE_VERSION"

# Release builds of everything with warnings as errors, with GCC (in the Debian package's
# build directory, which the package check below then reuses) and with clang; the clang build
# runs the tests that need no real engine.
begin_stage "Release build with g++"
CXX=g++ cmake -S "$ROOT" -B "$ROOT/build/package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr "${LAUNCHER[@]}" -DZERERIR_WERROR=ON -DZERERIR_TESTS=ON \
  -DZERERIR_BENCH=ON >/dev/null
cmake --build "$ROOT/build/package" -j"$JOBS"
begin_stage "Release build with clang++"
CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build/release-clang" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${LAUNCHER[@]}" -DZERERIR_WERROR=ON -DZERERIR_TESTS=ON -DZERERIR_BENCH=ON >/dev/null
cmake --build "$ROOT/build/release-clang" -j"$JOBS"
begin_stage "engine-free tests, clang Release"
(cd "$ROOT/build/release-clang" && ctest --output-on-failure -j"$JOBS" -LE '^(slow|e2e)$')

# Every test that needs no real engine (the slow ones included) once more with every core
# kept busy, so a test that depends on timing fails here rather than on a busy machine later.
# The clang Release build is reused: it is built already, and under load these tests take
# about 5 minutes there against about 14 in the sanitized build, which would take the whole
# command past 50 minutes on two cores. The load ends with the stage, or at the exit when a
# test fails.
begin_stage "engine-free tests, clang Release, every core busy"
stress-ng --cpu "$JOBS" --timeout 60m --quiet &
STRESS_PID=$!
(cd "$ROOT/build/release-clang" && ctest --output-on-failure -j"$JOBS" -LE '^e2e$')
stop_load

# Formatting of every C++ file, the findings of shellcheck on every shell script (the *.sh
# files, the package's maintainer scripts and the example hook), and the layering of src/ (the
# folders' order, and who may include which of the engine client's headers).
begin_stage "formatting and layering"
(cd "$ROOT" && git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror)
(cd "$ROOT" && git ls-files '*.sh' 'packaging/debian/p*' packaging/examples/notify-webhook |
  xargs shellcheck --external-sources)
bash "$ROOT/scripts/include-graph.sh" --check

# The Debian package (its files, lintian), then the package under systemd in a container
# (skipped, with the reason, where this machine cannot boot one).
begin_stage "Debian package"
bash "$ROOT/scripts/package.sh" --check >/dev/null
begin_stage "service under systemd"
bash "$ROOT/scripts/service-test.sh"

# The daemon in its container, where podman can run containers.
begin_stage "container"
if reason="$(bash "$ROOT/scripts/container-test.sh" --can-run)"; then
  BUILD_DIR="$BUILD" bash "$ROOT/scripts/container-test.sh"
else
  echo "container test skipped: $reason"
fi

# The Kubernetes manifest's pod under podman kube play, and a Docker Swarm stack of two
# workspaces on a dockerd of the test's own; each reuses the image the container test built
# and skips with its reason where this host cannot run it.
begin_stage "Kubernetes pod under podman"
if reason="$(bash "$ROOT/scripts/kube-test.sh" --can-run)"; then
  BUILD_DIR="$BUILD" bash "$ROOT/scripts/kube-test.sh"
else
  echo "kube test skipped: $reason"
fi
begin_stage "Docker Swarm stack"
BUILD_DIR="$BUILD" bash "$ROOT/scripts/swarm-test.sh"

# The fault campaign: each libFuzzer target for 20 s (a clang build of its own), then 50 kills
# of the daemon at random moments of its intake.
begin_stage "fuzzing"
bash "$ROOT/scripts/fuzz.sh" 20
begin_stage "crash campaign"
BUILD_DIR="$BUILD" bash "$ROOT/scripts/crash-campaign.sh" 50
