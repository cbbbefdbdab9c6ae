#!/usr/bin/env bash
# Runs the real-engine tests against each engine version given:
#   scripts/engine-matrix.sh VERSION...
# Each version of the engine's npm package (engine-versions.env) is installed once into
# .deps/engines/VERSION/ (JavaScript versions run with the node that npm brought along), then
# the tests labelled "e2e" run with ZERERIR_TEST_ENGINE naming it. One line per version:
#   VERSION passed
#   VERSION failed: TEST TEST ...
# The full test output of each version is kept in BUILD/engine-matrix/VERSION.log. The exit
# status is 0 when every version passed.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BUILD="${BUILD_DIR:-$ROOT/build/test}"
ENGINES="$ROOT/.deps/engines"

if [ "$#" -eq 0 ]; then
  echo "usage: $0 VERSION..." >&2
  exit 2
fi
for version in "$@"; do
  if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    say "not a version: $version"
    exit 2
  fi
done

# The pinned engine, the packages and a build of the tests.
bash "$ROOT/scripts/setup.sh" >/dev/null
PINNED_EXE="$(cat "$ROOT/.deps/engine-path")"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZERERIR_SANITIZE=ON -DZERERIR_WERROR=ON -DZERERIR_ENGINE_PATH="$PINNED_EXE" >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" >/dev/null

# Installs VERSION once; prints the path of its executable.
install_version() {
  local version="$1"
  local directory="$ENGINES/$version"
  local executable="$directory/node_modules/.bin/claude"
  if [ ! -x "$executable" ] || ! "$executable" --version 2>/dev/null | grep -q "^$version "; then
    mkdir -p "$directory"
    npm install --no-audit --no-fund --loglevel=error --prefix "$directory" \
      "$ENGINE_PACKAGE@$version" >/dev/null
    "$executable" --version >/dev/null
  fi
  echo "$executable"
}

mkdir -p "$BUILD/engine-matrix"
status=0
for version in "$@"; do
  log="$BUILD/engine-matrix/$version.log"
  if ! executable="$(install_version "$version" 2>"$log")"; then
    echo "$version failed: (installation, see $log)"
    status=1
    continue
  fi
  if (cd "$BUILD" && ZERERIR_TEST_ENGINE="$executable" ctest -L '^e2e$' -j"$(nproc)" --output-on-failure) \
      >"$log" 2>&1; then
    echo "$version passed"
  else
    failed="$(sed -n '/The following tests FAILED/,$ s/^[[:space:]]*[0-9]\+ - \([^ ]*\) .*/\1/p' "$log" | tr '\n' ' ')"
    echo "$version failed: ${failed:-(see $log)}"
    status=1
  fi
done
exit "$status"
