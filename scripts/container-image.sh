#!/usr/bin/env bash
# Builds the container image localhost/zererir:VERSION (and :latest) with podman, from Debian
# packages alone: a bookworm base made with debootstrap (cached between runs), the daemon
# compiled from this source tree in a build stage, the pinned engine (engine-versions.env), tini
# as PID 1.
# Prints the image size at the end. Needs root (debootstrap) the first time the base is made.
#
#   ZERERIR_CACHE=DIR    where the base tarball is kept (default: ~/.cache/zererir/container,
#                        shared by every checkout of the machine)
#   DEBIAN_MIRROR=URL    the archive debootstrap fetches from (default: debootstrap's own)
#   PODMAN_OPTS="..."    global podman options (see scripts/container-common.sh)
#   REBUILD_BASE=1       makes the base again even when it is cached
#   CA_BUNDLE=FILE       certificate authorities for the engine's download (default: the host's)
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
CACHE="${ZERERIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zererir/container}"
SUITE="bookworm"
BASE_IMAGE="localhost/zererir-base:$SUITE"
BASE_TAR="$CACHE/$SUITE-minbase.tar"
IMAGE="localhost/zererir"
CA_BUNDLE="${CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}"
# shellcheck source=scripts/container-common.sh
source "$ROOT/scripts/container-common.sh"

# The image's engine comes from a lockfile so its download is checked against digests kept in
# this repository; it must name the version engine-versions.env pins.
check_engine_lock() {
  local lock="$ROOT/packaging/container/engine/package-lock.json" locked
  locked="$(jq -r --arg package "node_modules/$ENGINE_PACKAGE" '.packages[$package].version' \
    "$lock")"
  [ "$locked" = "$1" ] || die "$lock pins the engine $locked but engine-versions.env pins $1;" \
    "refresh it with: npm install --package-lock-only --save-exact --prefix" \
    "packaging/container/engine $ENGINE_PACKAGE@$1"
}

# debootstrap --variant=minbase into a temporary directory, trimmed of what an image does not
# need (downloaded packages, package lists, documentation, translations), as one tarball.
make_base_tarball() {
  command -v debootstrap >/dev/null || die "debootstrap is missing (apt-get install debootstrap)"
  [ "$(id -u)" -eq 0 ] || die "making the base image needs root (debootstrap)"
  local tmp rootfs mirror
  tmp="$(mktemp -d)"
  rootfs="$tmp/rootfs"
  # shellcheck disable=SC2064  # the directory is fixed now
  trap "umount '$rootfs/proc' 2>/dev/null; rm -rf --one-file-system '$tmp'" EXIT
  say "making the $SUITE base with debootstrap (a few minutes, once)"
  debootstrap --variant=minbase "$SUITE" "$rootfs" ${DEBIAN_MIRROR:+"$DEBIAN_MIRROR"} \
    >"$tmp/debootstrap.log" 2>&1 || {
    tail -n 20 "$tmp/debootstrap.log" >&2
    die "debootstrap failed"
  }
  # Updates and security updates from the same archive, when it has the usual layout, applied
  # now so that the image's layers do not carry two versions of the base's files.
  mirror="$(awk '$1 == "deb" { print $2; exit }' "$rootfs/etc/apt/sources.list")"
  if [[ $mirror == */debian ]]; then
    cat >"$rootfs/etc/apt/sources.list" <<SOURCES
deb $mirror $SUITE main
deb $mirror $SUITE-updates main
deb $mirror-security $SUITE-security main
SOURCES
    cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
    mount -t proc proc "$rootfs/proc"
    local upgraded=0
    chroot "$rootfs" apt-get update -qq >>"$tmp/debootstrap.log" 2>&1 &&
      DEBIAN_FRONTEND=noninteractive chroot "$rootfs" apt-get upgrade -y -qq \
        >>"$tmp/debootstrap.log" 2>&1 || upgraded=$?
    umount "$rootfs/proc"
    [ "$upgraded" -eq 0 ] || {
      tail -n 20 "$tmp/debootstrap.log" >&2
      die "updating the base failed"
    }
  fi
  # Packages installed later leave out documentation and translations as well.
  cat >"$rootfs/etc/dpkg/dpkg.cfg.d/01-container" <<'DPKG'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
DPKG
  cat >"$rootfs/etc/apt/apt.conf.d/01-container" <<'APT'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
APT
  find "$rootfs/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
  rm -rf "${rootfs:?}"/usr/share/{man,info,locale}/* "${rootfs:?}"/var/cache/apt/archives/*.deb \
    "${rootfs:?}"/var/cache/apt/*.bin "${rootfs:?}"/var/lib/apt/lists/* \
    "${rootfs:?}"/var/log/*.log "${rootfs:?}"/tmp/* "${rootfs:?}"/dev/*
  # The container runtime provides these per container.
  : >"$rootfs/etc/hostname"
  : >"$rootfs/etc/resolv.conf"
  mkdir -p "$CACHE"
  tar --numeric-owner --xattrs -C "$rootfs" -cf "$BASE_TAR.part" .
  mv "$BASE_TAR.part" "$BASE_TAR"
  rm -rf --one-file-system "$tmp"
  trap - EXIT
}

ensure_base() {
  if [ "${REBUILD_BASE:-}" = 1 ]; then
    rm -f "$BASE_TAR"
    podman_ image rm -f "$BASE_IMAGE" >/dev/null 2>&1 || true
  fi
  if podman_ image exists "$BASE_IMAGE"; then return; fi
  [ -f "$BASE_TAR" ] || make_base_tarball
  say "importing $BASE_TAR as $BASE_IMAGE"
  podman_ import --change 'CMD ["/bin/bash"]' "$BASE_TAR" "$BASE_IMAGE" >/dev/null
}

main() {
  command -v podman >/dev/null || die "podman is missing (apt-get install podman)"
  local version engine="$PINNED_ENGINE_VERSION"
  version="$(project_version)"
  [ -n "$version" ] || die "no project version in CMakeLists.txt"
  check_engine_lock "$engine"
  ensure_base
  say "building $IMAGE:$version (engine $engine)"
  # The build stages fetch Debian packages and the engine, so they need the host's network,
  # and the engine's download the certificate authorities the host trusts (a build secret, kept
  # in no layer).
  local secret=()
  [ ! -s "$CA_BUNDLE" ] || secret=(--secret "id=ca-bundle,src=$CA_BUNDLE")
  podman_ build --network host "${CONTAINER_ULIMITS[@]}" "${secret[@]}" \
    --file "$ROOT/packaging/container/Containerfile" \
    --ignorefile "$ROOT/packaging/container/Containerfile.dockerignore" \
    --build-arg "BASE_IMAGE=$BASE_IMAGE" --build-arg "ENGINE_VERSION=$engine" \
    --tag "$IMAGE:$version" --tag "$IMAGE:latest" "$ROOT"
  local size
  size="$(podman_ image inspect --format '{{.Size}}' "$IMAGE:$version")"
  say "built $IMAGE:$version and $IMAGE:latest"
  say "image size: $size bytes ($((size / 1000000)) MB)"
}

main "$@"
