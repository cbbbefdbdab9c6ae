#!/usr/bin/env bash
# Installs what the build, the tests and the demo need and is not there yet: Debian
# packages through apt-get (with sudo when not root) and the pinned engine (engine-versions.env)
# through npm, whose executable's path it writes to .deps/engine-path, and the packages that
# check the Kubernetes manifest (tests/kubernetes/package-lock.json) into .deps/kubernetes.
# Safe to run again: it installs only what is missing or out of date.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# The engine's package and version come from engine-versions.env (through lib.sh).
ENGINE_DIR="$ROOT/.deps/engine"
ENGINE_EXE="$ENGINE_DIR/node_modules/$ENGINE_PACKAGE/bin/claude.exe"
KUBERNETES_LOCK="$ROOT/tests/kubernetes/package-lock.json"
KUBERNETES_DIR="$ROOT/.deps/kubernetes"
# A copy of the lock the packages in KUBERNETES_DIR were installed from, written once they are.
KUBERNETES_STAMP="$KUBERNETES_DIR/installed-package-lock.json"

PACKAGES=(g++ cmake ninja-build pkg-config libasio-dev nlohmann-json3-dev libssl-dev curl
          libcurl4-openssl-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcpp-httplib-dev ca-certificates)
# The scripts build and read JSON with jq; the test command checks them with shellcheck.
PACKAGES+=(jq shellcheck)
# The fault campaign's libFuzzer targets build with clang.
PACKAGES+=(clang libclang-rt-14-dev python3)
# The checks of the installation, the systemd unit and the Debian package.
PACKAGES+=(systemd dpkg-dev fakeroot lintian logrotate)
# The container image and its test.
PACKAGES+=(podman runc debootstrap)
# The test command's run of the tests with every core kept busy.
PACKAGES+=(stress-ng)
# The metrics tests: promtool (in prometheus) checks the file and the alerting rules, the
# node exporter scrapes the file, Debian's python3 parses the exposition format.
PACKAGES+=(prometheus prometheus-node-exporter python3-prometheus-client)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  # npm may come bundled with a nodejs package of another origin, which conflicts with
  # Debian's npm package: ask for the Debian packages only when the command is missing.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

install_engine() {
  if [ -x "$ENGINE_EXE" ] &&
    "$ENGINE_EXE" --version 2>/dev/null | grep -q "^$PINNED_ENGINE_VERSION "; then
    return
  fi
  say "installing $ENGINE_PACKAGE@$PINNED_ENGINE_VERSION into $ENGINE_DIR"
  mkdir -p "$ENGINE_DIR"
  npm install --no-audit --no-fund --loglevel=error --prefix "$ENGINE_DIR" \
    "$ENGINE_PACKAGE@$PINNED_ENGINE_VERSION" >/dev/null
  "$ENGINE_EXE" --version >/dev/null
}

# npm ci takes exactly what the lock names and checks each package against the digest recorded
# there; no package's install scripts run.
install_kubernetes_checks() {
  if [ -d "$KUBERNETES_DIR/node_modules" ] && cmp -s "$KUBERNETES_LOCK" "$KUBERNETES_STAMP"; then
    return
  fi
  say "installing the Kubernetes manifest check's packages into $KUBERNETES_DIR"
  mkdir -p "$KUBERNETES_DIR"
  rm -f "$KUBERNETES_STAMP"
  cp "$ROOT/tests/kubernetes/package.json" "$KUBERNETES_LOCK" "$KUBERNETES_DIR/"
  (cd "$KUBERNETES_DIR" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >/dev/null
  cp "$KUBERNETES_LOCK" "$KUBERNETES_STAMP"
}

install_packages
install_engine
install_kubernetes_checks
# The other scripts read the engine's path from here.
echo "$ENGINE_EXE" > "$ROOT/.deps/engine-path"
