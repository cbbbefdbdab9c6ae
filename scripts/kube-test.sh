#!/usr/bin/env bash
# The pod of packaging/kubernetes/zererir.yaml under `podman kube play`, end to end: takes the
# StatefulSet's pod template from the manifest (tests/kubernetes/podman-pod.mjs reads it, so the
# test runs what the manifest says) as replica 0's pod, with its claims as podman named volumes
# and its Secret as a podman secret holding a configuration that points at the scripted model
# endpoint on the host. Then: the demo's approval loop (an instruction waits for approval,
# `@approve 1` lets its shell command write into the workspace volume and the instruction
# ends); the pod's security context as the daemon's process has it (user, no new privileges,
# no capabilities, seccomp, read-only root, the volumes' modes, the secret's directory in its
# environment); stopping the pod within the manifest's grace period while a second instruction
# waits for approval leaves the goodbye line last and no process behind.
#
# What podman 4.3 does not do of the pod template is printed as "not applied by podman 4.3"
# lines, and what the test changes or does in its place as "for the test" and "for podman 4.3"
# lines. Prints each check; removes the pod, its volumes and the secret; exits 0 when all
# passed.
#
#   BUILD_DIR=DIR        a configured build tree with the tests, for the endpoint
#                        (default: build/release, configured like the demo's)
#   KUBERNETES_DEPS=DIR  the manifest reader's packages (default: .deps/kubernetes, which
#                        scripts/setup.sh installs)
#   --can-run            only tells whether this host can run the test: exits 0, or prints the
#                        reason why not and exits 1
# The image the manifest names is used as it is when podman has it; otherwise
# scripts/container-image.sh builds it.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=scripts/container-common.sh
source "$ROOT/scripts/container-common.sh"

MANIFEST="$ROOT/packaging/kubernetes/zererir.yaml"
DEPS="${KUBERNETES_DEPS:-$ROOT/.deps/kubernetes}"
BASE_IMAGE="localhost/zererir-base:bookworm"
STEP_DEADLINE=180      # seconds for each awaited step (the engine starts slowly)
# A credential that only this test uses: it must reach the endpoint through the secret.
TEST_CREDENTIAL="zererir-kube-test-credential-9d41f7"
PERMISSION_WARNING="警告：配置文件"
SECOND='再写一个 later.txt'

POD="zererir-kube-test-$$-0"
SECRET="zererir-config-kube-test-$$"
PLAYED=""
VOLUMES=()
ENDPOINT_PID=""
WORK=""
PASSED=""

# ---- can this host run it? ----

why_not() {
  command -v podman >/dev/null || { echo "podman is not installed"; return; }
  command -v jq >/dev/null || { echo "jq is not installed"; return; }
  command -v node >/dev/null || { echo "node is not installed (scripts/setup.sh)"; return; }
  [ -f "$DEPS/installed-package-lock.json" ] ||
    { echo "no packages in $DEPS to read the manifest (scripts/setup.sh)"; return; }
  [ "$(id -u)" -eq 0 ] || { echo "needs root (podman's volumes and the daemon's /proc)"; return; }
  podman_ kube play --help >/dev/null 2>&1 || { echo "this podman has no kube play"; return; }
  why_podman_cannot "$BASE_IMAGE"
}

# ---- set-up and clean-up ----

cleanup() {
  local status=$? volume
  if [ -n "$PLAYED" ]; then
    podman_ pod rm -f -t 0 "$POD" >/dev/null 2>&1 || true
    for volume in "${VOLUMES[@]}"; do podman_ volume rm -f "$volume" >/dev/null 2>&1 || true; done
    podman_ secret rm "$SECRET" >/dev/null 2>&1 || true
    say "removed the pod $POD, the volumes ${VOLUMES[*]} and the secret $SECRET"
  fi
  stop_endpoint "$ENDPOINT_PID"
  remove_work_directory
  exit "$status"
}

# What helps with a failure, after its message (lib.sh calls it).
on_failure() {
  [ -n "$PLAYED" ] || return 0
  show_failure_context "$WORKSPACE/output.log" "$CONTAINER" "$WORK/endpoint.log"
}

# pod FILTER: a value of the generated Pod's settings (jq).
pod() { jq -r "$1" "$WORK/pod-settings.json"; }
# The jq filter of a setting of the container's security context, or else the pod's.
security_context() {
  echo ".containers[0].securityContext.$1 // .securityContext.$1"
}

make_pod() {
  local change
  node "$ROOT/tests/kubernetes/podman-pod.mjs" "$MANIFEST" "$POD" "$SECRET" "$WORK/pod.json" \
    "$WORK/pod-settings.json" >"$WORK/changes" || fail "the pod could not be made from $MANIFEST"
  while IFS= read -r change; do say "$change"; done <"$WORK/changes"
  [ "$(pod '.containers | length')" -eq 1 ] || fail "the test knows pods of one container"
  CONTAINER="$POD-$(pod '.containers[0].name')"
  IMAGE="$(pod '.containers[0].image')"
  GRACE="$(pod '.terminationGracePeriodSeconds // 30')"
  USER_ID="$(pod "$(security_context runAsUser)")"
  GROUP_ID="$(pod "$(security_context runAsGroup)")"
  FS_GROUP="$(pod '.securityContext.fsGroup')"
  # The podman volumes the pod will have, until podman tells them (play_pod).
  mapfile -t VOLUMES < <(pod '.volumes[] | if .persistentVolumeClaim
    then .persistentVolumeClaim.claimName elif .secret then .secret.secretName
    elif .emptyDir then .name else empty end')
}

# The image the manifest names; scripts/container-image.sh builds it when podman lacks it.
find_image() {
  local version
  if podman_ image exists "$IMAGE"; then
    say "reusing $IMAGE"
    return
  fi
  version="$(project_version)"
  [ "$IMAGE" = "localhost/zererir:$version" ] ||
    die "the manifest names the image $IMAGE;" \
      "scripts/container-image.sh makes localhost/zererir:$version"
  bash "$ROOT/scripts/container-image.sh"
}

# The conversation: the demo's (a shell command for the first instruction and the closing
# reply), then a command for the second that is never decided.
write_scenario() {
  jq '.replies += [[{type: "text", text: "好的，再写一个文件。"},
        {type: "tool_use", name: "Bash",
         input: {command: "echo later > later.txt", description: "Write later.txt"}}]]' \
    "$DEMO_SCENARIO" >"$WORK/endpoint.scenario.json"
}

# podman 4.3 mounts the `data` of a secret that `kube play` stored without decoding its base64
# (fixed in 4.4), so the test stores the configuration's text as it is in a podman secret in
# the shape kube play reads, a Secret's `data`.
make_secret() {
  local volume
  volume="$(pod '.containers[0].volumeMounts[] | select(.mountPath == "/etc/lumora") | .name')"
  [ "$(pod ".volumes[] | select(.name == \"$volume\") | .secret.secretName")" = "$SECRET" ] ||
    fail "the container does not mount the Secret at /etc/lumora"
  write_configuration "$WORK/config.json" "$PORT" "$TEST_CREDENTIAL"
  jq -n --rawfile config "$WORK/config.json" '{data: {"config.json": $config}}' \
    >"$WORK/secret.json"
  podman_ secret create "$SECRET" "$WORK/secret.json" >/dev/null
  say "for podman 4.3: the podman secret $SECRET holds config.json as text (podman 4.3 mounts a" \
    "Secret's data base64-encoded)"
}

# kube play has no --ulimit, and this kind of host refuses podman's default limits: a
# containers.conf of the test's gives the same limits as the other container tests.
play_pod() {
  local limits=() i
  # CONTAINER_ULIMITS is --ulimit LIMIT ...: the LIMITs as TOML strings.
  for ((i = 1; i < ${#CONTAINER_ULIMITS[@]}; i += 2)); do
    limits+=("\"${CONTAINER_ULIMITS[i]}\"")
  done
  printf '[containers]\ndefault_ulimits = [%s]\n' "$(IFS=,; echo "${limits[*]}")" \
    >"$WORK/containers.conf"
  PLAYED=1
  CONTAINERS_CONF="$WORK/containers.conf" podman_ kube play --start=false "$WORK/pod.json" \
    >"$WORK/play.log" 2>&1 || { cat "$WORK/play.log" >&2; fail "podman kube play refused the pod"; }
  say "for podman 4.3: default_ulimits ${limits[*]} through CONTAINERS_CONF (kube play takes no" \
    "--ulimit, and this host refuses podman's default limits)"
  mapfile -t VOLUMES < <(podman_ inspect --format '{{range .Mounts}}{{println .Name}}{{end}}' \
    "$CONTAINER" | grep .)
  WORKSPACE="$(volume_path "$(claim_of /workspace)")"
  ok "podman kube play took Pod $POD; workspace volume at $WORKSPACE"
}

volume_path() { podman_ volume inspect --format '{{.Mountpoint}}' "$1"; }
# The volume mounted at a path of the container, by the pod's volume name.
claim_of() {
  local name
  name="$(pod ".containers[0].volumeMounts[] | select(.mountPath == \"$1\") | .name")"
  pod ".volumes[] | select(.name == \"$name\") | .persistentVolumeClaim.claimName"
}

# The kubelet writes a secret volume's files with the volume's defaultMode, in the group
# fsGroup; podman 4.3 writes them root:root 0644. The test gives the file what the kubelet
# would before the pod starts, so the daemon reads its configuration as it would in a cluster.
secret_like_kubelet() {
  local file mode podman_made
  file="$(volume_path "$SECRET")/config.json"
  mode="$(printf '%o' "$(pod '.volumes[] | select(.secret) | .secret.defaultMode // 420')")"
  podman_made="$(stat -c '%u:%g %a' "$file")"
  if [ "$podman_made" != "0:$FS_GROUP $mode" ]; then
    say "not applied by podman 4.3: secret defaultMode 0$mode and fsGroup $FS_GROUP on" \
      "config.json (podman made it $podman_made); for the test: set to 0:$FS_GROUP $mode" \
      "before the start"
    chown "0:$FS_GROUP" "$file"
    chmod "$mode" "$file"
  fi
}

# ---- waiting and looking ----

# The CHECK of the steps' waits (wait_step, lib.sh): the pod's container runs.
container_running() {
  [ "$(container_state "$CONTAINER")" = running ] ||
    { echo "the pod's container stopped"; return 1; }
}
start_pod() { podman_ pod start "$POD" >/dev/null; }

# The daemon's process on the host: the child of tini, the container's first process.
daemon_pid() {
  local tini
  tini="$(podman_ inspect --format '{{.State.Pid}}' "$CONTAINER")"
  pgrep -P "$tini" -x zererir | head -n 1
}

# A line of /proc/PID/status, its values separated by blanks.
status_field() {
  awk -v field="$2:" '$1 == field { $1 = ""; print substr($0, 2) }' "/proc/$1/status"
}
# The options of the mount at a path, as the process sees it.
mount_options() { awk -v at="$2" '$5 == at { print $6 }' "/proc/$1/mountinfo" | tail -n 1; }

# ---- the steps ----

# The user, privileges, capabilities and seccomp of the daemon's process, its root file system
# and its volumes.
security_checks() {
  local pid path options
  pid="$(daemon_pid)"
  [ -n "$pid" ] || fail "no daemon process under the container's tini"
  [ "$(status_field "$pid" Uid)" = "$USER_ID $USER_ID $USER_ID $USER_ID" ] ||
    fail "the daemon runs as uid $(status_field "$pid" Uid), not runAsUser $USER_ID"
  [ "$(status_field "$pid" Gid)" = "$GROUP_ID $GROUP_ID $GROUP_ID $GROUP_ID" ] ||
    fail "the daemon runs as gid $(status_field "$pid" Gid), not runAsGroup $GROUP_ID"
  ok "runAsUser $USER_ID, runAsGroup $GROUP_ID: the daemon (pid $pid) runs as $USER_ID:$GROUP_ID"
  [ "$(status_field "$pid" NoNewPrivs)" = 1 ] ||
    fail "the daemon may gain privileges (NoNewPrivs 0)"
  ok "allowPrivilegeEscalation: false: NoNewPrivs 1"
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    [ "$(status_field "$pid" "$field")" = 0000000000000000 ] ||
      fail "the daemon has capabilities: $field $(status_field "$pid" "$field")"
  done
  ok "capabilities drop ALL: CapInh, CapPrm, CapEff, CapBnd and CapAmb all 0"
  [ "$(status_field "$pid" Seccomp)" = 2 ] || fail "the daemon runs without a seccomp filter"
  ok "seccompProfile RuntimeDefault: Seccomp 2, podman's default profile (podman 4.3 takes" \
    "profiles from annotations, not from this field)"
  [[ "$(mount_options "$pid" /)" == ro* ]] || fail "the root file system is writable"
  for path in /workspace /home/lumora /tmp; do
    options="$(mount_options "$pid" "$path")"
    [[ "$options" == rw* ]] || fail "$path is not a writable volume (${options:-no mount})"
  done
  [[ "$(mount_options "$pid" /etc/lumora)" == ro* ]] || fail "/etc/lumora is writable"
  ok "readOnlyRootFilesystem: / read-only; /workspace, /home/lumora, /tmp (emptyDir) writable" \
    "volumes; /etc/lumora (secret, readOnly) read-only"
  volume_checks "$pid"
  resource_checks
}

volume_checks() {
  local pid=$1 path owner config
  for path in /workspace /home/lumora; do
    owner="$(stat -c '%u' "/proc/$pid/root$path")"
    [ "$owner" = "$USER_ID" ] || fail "$path belongs to uid $owner, which the daemon cannot write"
  done
  say "not applied by podman 4.3: fsGroup $FS_GROUP, fsGroupChangePolicy (no volume is given" \
    "the group); podman gives new volumes the owner of the image's directory, here $USER_ID"
  config="$(stat -c '%u:%g %a' "/proc/$pid/root/etc/lumora/config.json")"
  ok "/etc/lumora/config.json in the pod: $config (uid:gid mode, as the test set it); the daemon" \
    "read it with no warning about its permissions"
  if podman_ logs "$CONTAINER" 2>&1 | grep -qF "$PERMISSION_WARNING"; then
    fail "the daemon warns about the configuration's permissions"
  fi
  credentials_directory_check "$pid"
  [ ! -e "/proc/$pid/root/var/run/secrets/kubernetes.io" ] ||
    fail "a service account token is mounted"
  ok "automountServiceAccountToken: false: no service account token in the pod"
  say "not applied by podman 4.3: runAsNonRoot (podman does not check it; the pod's user is" \
    "$USER_ID anyway)"
}

# The secret volume's directory, which the daemon denies to the engine's file tools whole when
# its environment names it: config.json there is a link the kubelet moves at each rotation.
credentials_directory_check() {
  local volume mount directory
  volume="$(pod '.volumes[] | select(.secret) | .name')"
  mount="$(pod ".containers[0].volumeMounts[] | select(.name == \"$volume\") | .mountPath")"
  directory="$(tr '\0' '\n' <"/proc/$1/environ" | sed -n 's/^CREDENTIALS_DIRECTORY=//p')"
  { [ -n "$mount" ] && [ "$directory" = "$mount" ]; } ||
    fail "the daemon's CREDENTIALS_DIRECTORY is \"$directory\", not the secret's mount $mount"
  ok "env CREDENTIALS_DIRECTORY: the daemon's environment names the secret's directory $mount"
}

bytes() {
  case $1 in
    *Ki) echo $((${1%Ki} * 1024)) ;;
    *Mi) echo $((${1%Mi} * 1024 * 1024)) ;;
    *Gi) echo $((${1%Gi} * 1024 * 1024 * 1024)) ;;
    *) echo "$1" ;;
  esac
}

resource_checks() {
  local limit request cpu memory reservation shares
  limit="$(pod '.containers[0].resources.limits.memory // empty')"
  request="$(pod '.containers[0].resources.requests.memory // empty')"
  cpu="$(pod '.containers[0].resources.requests.cpu // empty')"
  read -r memory reservation shares < <(podman_ inspect \
    --format '{{.HostConfig.Memory}} {{.HostConfig.MemoryReservation}} {{.HostConfig.CpuShares}}' \
    "$CONTAINER")
  [ -z "$limit" ] || [ "$memory" = "$(bytes "$limit")" ] ||
    fail "memory limit $limit became $memory bytes"
  [ -z "$request" ] || [ "$reservation" = "$(bytes "$request")" ] ||
    fail "memory request $request became a reservation of $reservation bytes"
  ok "resources: memory limit ${limit:-none} and request ${request:-none} applied ($memory and" \
    "$reservation bytes)"
  [ -z "$cpu" ] || [ "$shares" != 0 ] ||
    say "not applied by podman 4.3: cpu request $cpu (no CPU shares)"
}

# The pod is stopped while the engine waits for a decision, with its tool process running.
stop_while_waiting() {
  local pids pid timeout code signal
  append_to "$WORKSPACE" "$SECOND"$'\n---\n'
  wait_step container_running "approval request #2" log_has "$WORKSPACE" "[待审批] #2 Bash: "
  wait_step container_running "status.json to show waiting_approval" \
    status_is "$WORKSPACE" waiting_approval
  signal="$(podman_ inspect --format '{{.Config.StopSignal}}' "$CONTAINER")"
  [ "$signal" = 2 ] || fail "the pod's container is stopped with signal $signal, not SIGINT"
  timeout="$(podman_ inspect --format '{{.Config.StopTimeout}}' "$CONTAINER")"
  [ "$timeout" = "$GRACE" ] ||
    say "not applied by podman 4.3: terminationGracePeriodSeconds $GRACE (the container's stop" \
      "timeout is $timeout s); for the test: podman pod stop -t $GRACE"
  pids="$(podman_ top "$CONTAINER" hpid | tail -n +2)"
  podman_ pod stop -t "$GRACE" "$POD" >/dev/null
  code="$(podman_ inspect --format '{{.State.ExitCode}}' "$CONTAINER")"
  [ "$code" = 0 ] || fail "the daemon exited with status $code when the pod was stopped"
  goodbye_last "$WORKSPACE" || fail "the goodbye line is not the last line of output.log"
  for pid in $pids; do
    [ ! -e "/proc/$pid" ] || fail "process $pid of the pod is still running after the stop"
  done
  [ "$(echo "$pids" | wc -w)" -ge 3 ] ||
    fail "expected tini, the daemon and the engine, saw the processes $pids"
  [ ! -e "$WORKSPACE/later.txt" ] || fail "the undecided command ran"
  ok "podman pod stop during an approval wait: the image's stop signal SIGINT, exit status 0," \
    "goodbye line last, $(echo "$pids" | wc -w) processes (tini, daemon, engine) all gone"
  podman_ kube down "$WORK/pod.json" >/dev/null
  ! podman_ pod exists "$POD" || fail "podman kube down left the pod $POD"
  ok "podman kube down removed the pod"
}

main() {
  can_run_or_exit "$(why_not)" "$@"
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
  WORK="$(mktemp -d /tmp/zererir-kube-test.XXXXXX)"
  write_scenario
  make_pod
  find_image
  build_endpoint "${BUILD_DIR:-$ROOT/build/release}"
  start_endpoint "$WORK/endpoint"
  say "model endpoint on 127.0.0.1:$PORT; files under $WORK"
  make_secret
  play_pod
  secret_like_kubelet
  approval_scenario "$WORKSPACE" "$STEP_DEADLINE" container_running start_pod
  credential_reached "$WORK/endpoint.requests.jsonl" "$TEST_CREDENTIAL" ||
    fail "the credential of the secret never reached the endpoint"
  ok "the credential from the secret volume reached the endpoint"
  security_checks
  stop_while_waiting
  PASSED=1
  say "all checks passed"
}

main "$@"
