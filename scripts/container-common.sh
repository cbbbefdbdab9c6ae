# shellcheck shell=bash disable=SC2034  # sourced; its arrays are used by the sourcing script
# Shared by the container scripts (sourced): how podman is called on this kind of host, how the
# scripted model endpoint is built and how its record shows a credential.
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

# build_endpoint DIR: builds the scripted model endpoint in the build tree DIR (configured as a
# Release build with the tests when it is not one yet) and sets ENDPOINT_EXE.
build_endpoint() {
  local build=$1 out
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERERIR_TESTS=ON >/dev/null
  fi
  out="$(cmake --build "$build" --target model_endpoint 2>&1)" || {
    printf '%s\n' "$out" >&2
    fail "building the model endpoint failed"
  }
  ENDPOINT_EXE="$build/tests/fakes/model_endpoint"
}

# credential_reached RECORD CREDENTIAL [STEP]: the endpoint's record (which keeps credential
# headers only as digests) shows a conversation request (the one of scenario step STEP, when
# given) that carried CREDENTIAL, bare or as a bearer.
credential_reached() {
  local digest_bearer digest_plain
  digest_bearer="sha256:$(printf 'Bearer %s' "$2" | sha256sum | cut -d' ' -f1)"
  digest_plain="sha256:$(printf '%s' "$2" | sha256sum | cut -d' ' -f1)"
  # One verdict over all the lines: jq -e alone would judge by the last line's output only.
  jq -e -n --arg a "$digest_bearer" --arg b "$digest_plain" --argjson step "${3:-null}" '
      any(inputs | select(.kind == "conversation" and ($step == null or .step == $step))
          | .headers[]; . == $a or . == $b)' "$1" >/dev/null
}
