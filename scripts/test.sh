#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer, UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test (the slow group included), then checks the Debian
# package and runs it as a service.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/test}"

ENGINE_EXE="$(bash "$ROOT/scripts/setup.sh" | tail -n 1)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZERERIR_SANITIZE=ON -DZERERIR_WERROR=ON -DZERERIR_BENCH=ON \
  -DZERERIR_ENGINE_PATH="$ENGINE_EXE" >/dev/null
cmake --build "$BUILD" -j2
(cd "$BUILD" && ctest --output-on-failure -j2 "$@")

# The real-engine tests once more, against the oldest engine version the daemon accepts
# (installed on first use).
MINIMUM_ENGINE="$(sed -n 's/.*MINIMUM_ENGINE_VERSION = "\(.*\)";/\1/p' \
  "$ROOT/src/engine/engine_version.h")"
BUILD_DIR="$BUILD" bash "$ROOT/scripts/engine-matrix.sh" "$MINIMUM_ENGINE"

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
