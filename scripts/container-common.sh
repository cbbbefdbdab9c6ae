# shellcheck shell=bash disable=SC2034  # sourced; its arrays are used by the sourcing script
# Shared by the container scripts (sourced): how podman is called on this kind of host.
#   PODMAN_OPTS="..."  global podman options (default: --runtime runc --cgroup-manager cgroupfs)

read -r -a PODMAN_GLOBAL <<<"${PODMAN_OPTS---runtime runc --cgroup-manager cgroupfs}"

# The smaller of a cap and this shell's hard limit ($1: ulimit's option letter).
_capped_limit() {
  local hard
  hard="$(ulimit -H "$1")"
  if [ "$hard" = unlimited ] || [ "$hard" -gt "$2" ]; then echo "$2"; else echo "$hard"; fi
}

# Explicit limits for every container: some hosts refuse podman's defaults, and a limit above
# what the host gives an unprivileged container is refused too.
CONTAINER_ULIMITS=(--ulimit "nofile=$(_capped_limit -n 65536):$(_capped_limit -n 65536)"
                   --ulimit "nproc=$(_capped_limit -u 32768):$(_capped_limit -u 32768)")

podman_() { podman "${PODMAN_GLOBAL[@]}" "$@"; }
