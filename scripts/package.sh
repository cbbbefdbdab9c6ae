#!/usr/bin/env bash
# Builds the Debian package: a release build under the /usr prefix in build/package (or
# PACKAGE_BUILD_DIR), then `cpack -G DEB`. Prints the package's path on its last line.
#   --check   also checks the package: `dpkg-deb -c` lists exactly the expected files with
#             the expected modes and owners, and lintian reports no errors.
# Needs the Debian packages that scripts/setup.sh installs.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BUILD="${PACKAGE_BUILD_DIR:-$ROOT/build/package}"

# What the package holds: mode, owner and path of every file, as `dpkg-deb -c` shows them.
EXPECTED_FILES=(
  "-rw-r--r-- root/root ./etc/logrotate.d/zererir"
  "-rwxr-xr-x root/root ./usr/bin/zererir"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/zererir@.service"
  "-rw-r--r-- root/root ./usr/lib/sysusers.d/zererir.conf"
  "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/zererir.conf"
  "-rw-r--r-- root/root ./usr/share/doc/zererir/README.md"
  "-rw-r--r-- root/root ./usr/share/doc/zererir/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zererir/config.example.json"
  "-rw-r--r-- root/root ./usr/share/doc/zererir/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/zererir/prometheus/README.md"
  "-rw-r--r-- root/root ./usr/share/doc/zererir/prometheus/zererir.rules.yml"
  "-rwxr-xr-x root/root ./usr/libexec/zererir/zererir-shell"
  "-rw-r--r-- root/root ./usr/share/man/man8/zererir.8.gz"
)

build_package() {
  # model_endpoint is built too: the service test serves the engine from it.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DZERERIR_TESTS=OFF -DZERERIR_FAKES=ON -DZERERIR_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target zererir zererir_compressed_docs model_endpoint >&2
  rm -f "$BUILD"/zererir_*.deb
  (cd "$BUILD" && cpack -G DEB >&2)
  PACKAGE="$(ls "$BUILD"/zererir_*.deb)"
}

check_package() {
  local listed expected
  # Directories are left out: dpkg lists every parent of every file.
  listed="$(dpkg-deb -c "$PACKAGE" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
  expected="$(printf '%s\n' "${EXPECTED_FILES[@]}" | sort)"
  if [ "$listed" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$listed") >&2 || true
    fail "the package does not hold exactly the expected files (- expected, + found)"
  fi
  say "dpkg-deb -c lists the ${#EXPECTED_FILES[@]} expected files"
  dpkg-deb -f "$PACKAGE" Depends | grep -q 'libc6' ||
    fail "the package names no shared-library dependencies"
  say "depends: $(dpkg-deb -f "$PACKAGE" Depends)"
  local exec_start
  exec_start="$(dpkg-deb --fsys-tarfile "$PACKAGE" |
    tar -xO ./usr/lib/systemd/system/zererir@.service | grep '^ExecStart=')"
  [ "$exec_start" = "ExecStart=/usr/bin/zererir --config %d/config.json" ] ||
    fail "the packaged unit starts something else than /usr/bin/zererir: $exec_start"
  say "the packaged unit runs /usr/bin/zererir"
  # lintian exits non-zero on errors only; warnings and notes are shown.
  lintian --fail-on error --tag-display-limit 0 "$PACKAGE" >&2 ||
    fail "lintian reports errors"
  say "lintian reports no errors"
}

build_package
if [ "${1:-}" = --check ]; then check_package; fi
echo "$PACKAGE"
