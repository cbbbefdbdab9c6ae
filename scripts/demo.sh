#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it on a demo workspace in the
# foreground until Ctrl-C.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/release"
DEMO="${DEMO_DIR:-$ROOT/demo}"

bash "$ROOT/scripts/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERERIR_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target zererir

mkdir -p "$DEMO/workspace"
cat >"$DEMO/config.json" <<JSON
{
  "workspace": "$DEMO/workspace",
  "endpoint": "http://127.0.0.1:8787",
  "model": "demo-model"
}
JSON

cat <<TEXT
Demo workspace: $DEMO/workspace
Watch:          tail -f $DEMO/workspace/output.log
Stop:           Ctrl-C
TEXT
exec "$BUILD/zererir" --config "$DEMO/config.json"
