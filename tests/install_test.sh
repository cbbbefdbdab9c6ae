#!/usr/bin/env bash
# `cmake --install` into a staging directory installs exactly the expected files; the installed
# template unit names the installed executable, also when the installation is given another
# prefix than the build's (--prefix /usr), passes `systemd-analyze verify` and is rated 2.0 or
# lower by `systemd-analyze security`.
#   install_test.sh BUILD_DIR INSTALL_PREFIX
set -euo pipefail

BUILD=$1
PREFIX=$2
STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT

fail() {
  printf 'install_test: %s\n' "$*" >&2
  exit 1
}

DESTDIR="$STAGE/root" cmake --install "$BUILD" >/dev/null
p="${PREFIX#/}"
# Mode and path below the staging root of everything that is not a directory.
EXPECTED=(
  "755 $p/bin/zererir"
  "755 $p/libexec/zererir/zererir-shell"
  "644 $p/lib/systemd/system/zererir@.service"
  "644 $p/lib/sysusers.d/zererir.conf"
  "644 $p/lib/tmpfiles.d/zererir.conf"
  "644 etc/logrotate.d/zererir"
  "644 $p/share/man/man8/zererir.8.gz"
  "644 $p/share/doc/zererir/README.md"
  "644 $p/share/doc/zererir/config.example.json"
  "644 $p/share/doc/zererir/copyright"
  "644 $p/share/doc/zererir/changelog.gz"
  "644 $p/share/doc/zererir/prometheus/README.md"
  "644 $p/share/doc/zererir/prometheus/zererir.rules.yml"
)
installed="$(cd "$STAGE/root" && find . ! -type d -printf '%m %P\n' | sort)"
expected="$(printf '%s\n' "${EXPECTED[@]}" | sort)"
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  fail "cmake --install did not install exactly the expected files (- expected, + found)"
fi
echo "installed exactly the ${#EXPECTED[@]} expected files under $PREFIX"

UNIT="$STAGE/root/$p/lib/systemd/system/zererir@.service"
exec_start="$(grep '^ExecStart=' "$UNIT")"
[ "$exec_start" = "ExecStart=$PREFIX/bin/zererir --config %d/config.json" ] ||
  fail "the unit starts something else than the installed executable: $exec_start"
! grep -n '@[A-Z_]*@' "$UNIT" || fail "the unit holds a placeholder configure_file left"
gzip -t "$STAGE/root/$p/share/man/man8/zererir.8.gz" || fail "the manual page is not gzip data"

# The unit is written at installation: a prefix given then is the one its ExecStart names.
if [ "$PREFIX" != /usr ]; then
  DESTDIR="$STAGE/for-usr" cmake --install "$BUILD" --prefix /usr >/dev/null
  exec_start="$(grep '^ExecStart=' "$STAGE/for-usr/usr/lib/systemd/system/zererir@.service")"
  [ "$exec_start" = "ExecStart=/usr/bin/zererir --config %d/config.json" ] ||
    fail "installed with --prefix /usr, the unit starts something else: $exec_start"
  echo "installed with --prefix /usr over a build for $PREFIX, the unit runs /usr/bin/zererir"
fi

# verify checks that the executable exists: the copy it looks at names the staged one. The
# manual page is not installed where man would look.
mkdir "$STAGE/verify"
sed "s|^ExecStart=$PREFIX/bin/zererir|ExecStart=$STAGE/root/$p/bin/zererir|" "$UNIT" \
  >"$STAGE/verify/zererir@.service"
systemd-analyze verify --man=no "$STAGE/verify/zererir@.service" ||
  fail "systemd-analyze verify refuses the unit"
echo "systemd-analyze verify passes"
systemd-analyze security --offline=yes --threshold=20 --no-pager "$UNIT" >"$STAGE/security" ||
  { cat "$STAGE/security" >&2; fail "systemd-analyze security rates the unit above 2.0"; }
tail -n 1 "$STAGE/security"

systemd-sysusers --dry-run "$STAGE/root/$p/lib/sysusers.d/zererir.conf" >"$STAGE/sysusers" 2>&1 ||
  { cat "$STAGE/sysusers" >&2; fail "systemd-sysusers refuses the sysusers.d file"; }
echo "systemd-sysusers reads the sysusers.d file"
