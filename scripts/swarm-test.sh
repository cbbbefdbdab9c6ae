#!/usr/bin/env bash
# Two workspaces as a Docker Swarm stack, end to end, on a single-node swarm of this host.
# First, with no dockerd, the generator's secret names: an unchanged configuration keeps its
# name, a changed one gets a new one, no name carries any part of its configuration's SHA-256,
# and what the generator keeps beside config.json is 0600.
# Installs docker.io where it is missing, starts a containerd and a dockerd of its own (their
# sockets, state and storage under a temporary directory; no iptables, no bridge, vfs storage,
# cgroupfs), makes a swarm on 127.0.0.1, loads the project's image from podman, and deploys
# the stack that packaging/swarm/zererir-stack.sh makes for two workspaces, each with a
# scripted model endpoint of its own on the host. Then:
#   - both services converge, confined as the stack says;
#   - each workspace takes an instruction through [待审批], @approve 1 and 指令 #1 完成, in an
#     engine session of its own that lives in its own home volume;
#   - `docker service update --force` of one service stops it with its goodbye line and the
#     next instruction continues the same engine session;
#   - deploying again with a third workspace and a new configuration (credential) for one of
#     them starts the third, replaces only the changed one (under a new secret name) and
#     leaves the other alone (under its old one);
#   - a halt of one workspace is restarted max_attempts times and then left down, while the
#     other takes another instruction; once a person repairs the file, a forced update starts
#     it again;
#   - each credential reaches its endpoint but no file of the volumes, no `docker inspect`
#     output and no layer of the image;
#   - `docker stack rm` leaves no container, process, service or secret behind.
# Prints each check; removes everything it made, leaves the swarm, stops the dockerd and
# containerd it started (and nothing else) and removes the bridge its swarm made on the host.
# Where dockerd cannot run here it says why in one line and exits 0. Needs root.
#
#   BUILD_DIR=DIR   a configured build tree with the tests, for the endpoint (default:
#                   build/release, configured like the demo's)
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=scripts/container-common.sh
source "$ROOT/scripts/container-common.sh"

DOCKER=/usr/bin/docker   # Debian's client, of the same version as its dockerd
STACK=zererir-swarm-test
WORKSPACES=(alpha beta)
UID_IN_IMAGE=10001
DOCKERD_DEADLINE=60    # seconds for dockerd to answer
STEP_DEADLINE=180      # seconds for each awaited step (the engine starts slowly)
SECOND_ALPHA='再说一句话'
THIRD_ALPHA='beta 停机以后，alpha 还在工作吗？'

WORK=""
PASSED=""
DOCKERD_PID=""
CONTAINERD_PID=""
IN_SWARM=""
DEPLOYED=""
HAD_GWBRIDGE=""
OLD_ALPHA_CREDENTIAL=""
declare -A ENDPOINT_PIDS=() PORTS=() CREDENTIALS=() SESSIONS=()

# ---- set-up and clean-up ----

docker_() { "$DOCKER" --host "unix://$WORK/docker.sock" "$@"; }

# Only what this script started: its stack, its swarm, its dockerd and containerd, the
# shims of its containerd, its endpoints, the mounts under its directory.
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM HUP
  if [ -n "$DEPLOYED" ]; then docker_ stack rm "$STACK" >/dev/null 2>&1 || true; fi
  if [ -n "$IN_SWARM" ]; then docker_ swarm leave --force >/dev/null 2>&1 || true; fi
  stop_process "$DOCKERD_PID" TERM 30
  stop_process "$CONTAINERD_PID" TERM 30
  if [ -n "$WORK" ]; then
    for pid in $(pgrep -f -- "-address $WORK/containerd.sock" || true); do
      stop_process "$pid" TERM 30
    done
    unmount_under "$WORK"
  fi
  # The swarm's bridge to its overlay networks, made on the host by this dockerd.
  if [ -n "$DOCKERD_PID" ] && [ -z "$HAD_GWBRIDGE" ]; then
    ip link delete docker_gwbridge 2>/dev/null || true
  fi
  for pid in "${ENDPOINT_PIDS[@]}"; do stop_endpoint "$pid"; done
  [ -z "$DOCKERD_PID" ] || say "stopped its dockerd and containerd"
  remove_work_directory
  exit "$status"
}

# dockerd leaves its network namespaces (and a killed one more) mounted under its directories.
unmount_under() {
  local mount_point
  awk -v dir="$1/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r mount_point; do umount -l "$mount_point" 2>/dev/null || true; done
}

on_failure() {
  [ -n "$WORK" ] || return 0
  local name
  {
    for name in "${WORKSPACES[@]}"; do
      echo "---- $name: output.log ----"
      tail -n 30 "$(workspace_of "$name")/output.log" 2>/dev/null || true
      echo "---- $name: tasks ----"
      docker_ service ps --no-trunc "${STACK}_$name" 2>/dev/null || true
    done
    echo "---- dockerd ----"
    tail -n 20 "$WORK/dockerd.log" 2>/dev/null || true
  } >&2
}

install_docker() {
  command -v dockerd >/dev/null && [ -x "$DOCKER" ] && command -v containerd >/dev/null && return
  say "installing docker.io"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq docker.io; } \
    >"$WORK/apt.log" 2>&1 || skip "docker.io could not be installed: $(tail -n 1 "$WORK/apt.log")"
}

start_docker() {
  if ip link show docker_gwbridge >/dev/null 2>&1; then HAD_GWBRIDGE=1; fi
  setsid containerd --root "$WORK/containerd" --state "$WORK/containerd-state" \
    --address "$WORK/containerd.sock" >"$WORK/containerd.log" 2>&1 &
  CONTAINERD_PID=$!
  within "$DOCKERD_DEADLINE" test -S "$WORK/containerd.sock" ||
    skip "containerd cannot start here: $(tail -n 1 "$WORK/containerd.log")"
  echo '{}' >"$WORK/daemon.json"
  setsid dockerd --config-file "$WORK/daemon.json" --host "unix://$WORK/docker.sock" \
    --containerd "$WORK/containerd.sock" --data-root "$WORK/docker" \
    --exec-root "$WORK/docker-exec" --pidfile "$WORK/dockerd.pid" \
    --iptables=false --ip-forward=false --bridge=none --storage-driver=vfs \
    --exec-opt native.cgroupdriver=cgroupfs >"$WORK/dockerd.log" 2>&1 &
  DOCKERD_PID=$!
  within "$DOCKERD_DEADLINE" docker_ version >/dev/null 2>&1 ||
    skip "dockerd cannot start here: $(grep -v '^$' "$WORK/dockerd.log" | tail -n 1)"
  say "dockerd $(docker_ version --format '{{.Server.Version}}') on $WORK/docker.sock"
}

make_swarm() {
  docker_ swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:2377 \
    --data-path-addr 127.0.0.1 >/dev/null || die "docker swarm init failed"
  IN_SWARM=1
  NODE="$(docker_ info --format '{{.Name}}')"
  ok "a single-node swarm on 127.0.0.1, manager $NODE"
}

# The image the container test built, from podman's storage; built here when it is missing.
load_image() {
  VERSION="$(project_version)"
  IMAGE="localhost/zererir:$VERSION"
  podman_ image exists "$IMAGE" || bash "$ROOT/scripts/container-image.sh"
  podman_ save --quiet --format docker-archive "$IMAGE" | docker_ load --quiet >/dev/null
  say "loaded $IMAGE from podman"
}

# ---- the workspaces and their endpoints ----

workspace_of() { echo "$WORK/stack/$1/workspace"; }
home_of() { echo "$WORK/stack/$1/home"; }

# alpha's conversation goes on after the demo's: a reply after the reschedule and one while
# beta is halted. beta's is the demo's.
write_scenarios() {
  jq '.replies += [[{type: "text", text: "会话还在，我记得 hello.txt。"}],
                   [{type: "text", text: "alpha 还在工作。"}]]' \
    "$DEMO_SCENARIO" >"$WORK/alpha.scenario.json"
  cp "$DEMO_SCENARIO" "$WORK/beta.scenario.json"
}

start_endpoint_of() {
  start_endpoint "$WORK/$1"
  ENDPOINT_PIDS[$1]=$ENDPOINT_PID
  PORTS[$1]=$PORT
}

# make_workspace NAME ENDPOINT: NAME's directories, owned by the image's user, and its
# configuration, which talks to the endpoint of ENDPOINT with a credential of its own and
# stays the host's (root's) file that becomes the Docker secret.
make_workspace() {
  local dir="$WORK/stack/$1"
  install -d -m 0750 -o "$UID_IN_IMAGE" -g "$UID_IN_IMAGE" "$dir/workspace" "$dir/home"
  new_configuration "$1" "$2"
}
new_configuration() {
  CREDENTIALS[$1]="zererir-swarm-test-$1-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  write_configuration "$WORK/stack/$1/config.json" "${PORTS[$2]}" "${CREDENTIALS[$1]}"
}

# Makes the stack of WORKSPACES and deploys it (again).
deploy() {
  bash "$ROOT/packaging/swarm/zererir-stack.sh" --root "$WORK/stack" --image "$IMAGE" \
    --node "$NODE" --host-network "${WORKSPACES[@]}" >"$WORK/stack.yml"
  MAX_ATTEMPTS="$(sed -n 's/^ *max_attempts: *\([0-9]*\)$/\1/p' "$WORK/stack.yml")"
  RESTART_DELAY="$(sed -n 's/^ *delay: *\([0-9]*\)s$/\1/p' "$WORK/stack.yml")"
  if [ -z "$MAX_ATTEMPTS" ] || [ -z "$RESTART_DELAY" ]; then
    die "the stack names no restart policy"
  fi
  DEPLOYED=1
  docker_ stack deploy --resolve-image never --compose-file "$WORK/stack.yml" "$STACK" \
    >/dev/null || die "docker stack deploy failed"
  say "deployed $STACK: ${WORKSPACES[*]} (restart on failure: $MAX_ATTEMPTS attempts," \
    "$RESTART_DELAY s apart)"
}

# ---- the generator's secret names ----

SUFFIX_FILE=config.json.secret-suffix

# generated_names ROOT NAME...: the generator's stack for the workspaces under ROOT; prints
# "NAME SECRET" for each NAME, after checking that SECRET is zererir-NAME-config-SUFFIX with
# the SUFFIX kept in NAME's SUFFIX_FILE (a regular file, mode 0600), and that SUFFIX is no part
# of the SHA-256 of NAME's config.json.
generated_names() {
  local root=$1 name secret suffix kept digest
  shift
  bash "$ROOT/packaging/swarm/zererir-stack.sh" --root "$root" "$@" >"$WORK/generated.yml" ||
    fail "the generator failed for $*"
  for name in "$@"; do
    secret="$(sed -n "s/^    name: \(zererir-$name-config-.*\)$/\1/p" "$WORK/generated.yml")"
    [[ $secret =~ ^zererir-$name-config-([0-9a-f]{12})$ ]] ||
      fail "the secret of $name is named \"$secret\", not zererir-$name-config-SUFFIX"
    suffix=${BASH_REMATCH[1]}
    kept="$root/$name/$SUFFIX_FILE"
    { [ -f "$kept" ] && [ ! -L "$kept" ] && [ "$(stat -c '%a' "$kept")" = 600 ]; } ||
      fail "the generator's $kept is not a regular file of mode 0600"
    [ "$(cut -d ' ' -f 1 "$kept")" = "$suffix" ] || fail "$kept does not hold the suffix $suffix"
    digest="$(sha256sum <"$root/$name/config.json" | cut -d ' ' -f 1)"
    [[ $digest != *"$suffix"* ]] ||
      fail "the secret name $secret carries its configuration's SHA-256"
    echo "$name $secret"
  done
}

# Steps that change the files of two workspaces, each run before the generator runs again:
# WHAT|COMMAND|the workspaces whose secret name must change (the others' must not).
generator_checks() {
  local root="$WORK/generator" name step what command changed before after old new
  for name in one two; do
    install -d -m 0700 "$root/$name"
    write_configuration "$root/$name/config.json" 1 "check-$name"
  done
  local steps=(
    "nothing changed|true|"
    "a new credential for one|write_configuration $root/one/config.json 1 check-one-2|one"
    "two's $SUFFIX_FILE made 0644|chmod 0644 $root/two/$SUFFIX_FILE|"
    "two's $SUFFIX_FILE removed|rm $root/two/$SUFFIX_FILE|two"
    "one's first configuration back|write_configuration $root/one/config.json 1 check-one|one"
  )
  before="$(generated_names "$root" one two)"
  for step in "${steps[@]}"; do
    IFS='|' read -r what command changed <<<"$step"
    eval "$command"
    after="$(generated_names "$root" one two)"
    for name in one two; do
      old="$(awk -v name="$name" '$1 == name { print $2 }' <<<"$before")"
      new="$(awk -v name="$name" '$1 == name { print $2 }' <<<"$after")"
      if [ "$name" = "$changed" ]; then
        [ "$new" != "$old" ] || fail "$what: the secret of $name kept its name $old"
      else
        [ "$new" = "$old" ] || fail "$what: the secret of $name changed its name from $old to $new"
      fi
    done
    before=$after
  done
  ok "the generator's secret names: ${#steps[@]} steps (nothing changed, a new credential," \
    "its $SUFFIX_FILE loosened or lost, the first configuration back) changed exactly the" \
    "names they should; every name zererir-NAME-config-SUFFIX with no part of its" \
    "configuration's SHA-256, every $SUFFIX_FILE 0600"
}

# ---- looking ----

service_of() { echo "${STACK}_$1"; }
secret_of() {
  docker_ service inspect "$(service_of "$1")" \
    --format '{{(index .Spec.TaskTemplate.ContainerSpec.Secrets 0).SecretName}}'
}
replicas_of() { docker_ service ls --filter "name=$(service_of "$1")" --format '{{.Replicas}}'; }
replicas_are() { [ "$(replicas_of "$1")" = "$2" ]; }
stack_containers() {
  docker_ ps --all --quiet --filter "label=com.docker.stack.namespace=$STACK"
}
no_stack_containers() { [ -z "$(stack_containers)" ]; }
# The container of NAME's running task.
container_of() {
  docker_ ps --quiet --filter "label=com.docker.swarm.service.name=$(service_of "$1")" \
    --filter status=running
}
# A CHECK for wait_for: NAME's service still has a task that runs or is about to.
service_up() {
  local tasks
  tasks="$(docker_ service ps --filter desired-state=running --quiet "$(service_of "$1")")"
  [ -n "$tasks" ] || { echo "the service $(service_of "$1") has no task left to run"; return 1; }
}
given_up() { ! service_up "$1" >/dev/null; }
# goodbye_before_start NAME N: the line before NAME's Nth start is the goodbye line.
goodbye_before_start() {
  awk -v start="zererir $VERSION 启动" -v n="$2" '
      index($0, start) && ++seen == n { print previous } { previous = $0 }' \
    "$(workspace_of "$1")/output.log" | grep -qF "[系统] $GOODBYE"
}

# ---- the checks ----

converge() {
  local name
  for name in "${WORKSPACES[@]}"; do
    wait_for "$(service_of "$name") to run its replica" "$STEP_DEADLINE" \
      replicas_are "$name" 1/1
    wait_step "service_up $name" "the daemon of $name to create instructions.md" \
      test -f "$(workspace_of "$name")/instructions.md"
  done
  ok "both services converged: ${WORKSPACES[*]} each 1/1, each daemon made its instructions.md"
}

# What the stack asks of the container, read where the kernel keeps it: the user, no
# capabilities, no_new_privs (tini and the daemon), a read-only root, the secret's mode.
check_confinement() {
  local name=$1 container pid process status
  container="$(container_of "$name")"
  pid="$(docker_ inspect --format '{{.State.Pid}}' "$container")"
  for process in "$pid" $(pgrep -P "$pid"); do
    status="$(cat "/proc/$process/status")"
    if ! grep -qP "^Uid:\t$UID_IN_IMAGE\t" <<<"$status" ||
      ! grep -qP '^CapEff:\t0+$' <<<"$status" || ! grep -qP '^CapBnd:\t0+$' <<<"$status" ||
      ! grep -qP '^NoNewPrivs:\t1$' <<<"$status"; then
      fail "process $process ($(tr '\0' ' ' <"/proc/$process/cmdline")) of $name is not confined"
    fi
  done
  ! docker_ exec "$container" touch /probe 2>/dev/null || fail "the root of $name is writable"
  [ "$(docker_ exec "$container" stat -c '%a %u' /run/secrets/zererir-config.json)" = \
    "400 $UID_IN_IMAGE" ] || fail "the configuration secret of $name is not 0400 and the daemon's"
  ok "$name runs as uid $UID_IN_IMAGE with no capability and no_new_privs (tini and daemon)," \
    "a read-only root, its configuration a secret readable by it alone"
}

approval_loop() {
  approval_scenario "$(workspace_of "$1")" "$STEP_DEADLINE" "service_up $1" :
  SESSIONS[$1]="$(session_id "$(workspace_of "$1")")"
  [ -n "${SESSIONS[$1]}" ] || fail "no engine session recorded in $1's .state.json"
  ok "$1: engine session ${SESSIONS[$1]}"
}

# Each engine session is on its own workspace's home volume and on no other.
sessions_apart() {
  [ "${SESSIONS[alpha]}" != "${SESSIONS[beta]}" ] || fail "alpha and beta share a session"
  local name other
  for name in alpha beta; do
    other=beta
    [ "$name" = alpha ] || other=alpha
    [ -n "$(find "$(home_of "$name")" -name "${SESSIONS[$name]}.jsonl")" ] ||
      fail "$name's session ${SESSIONS[$name]} is not in its home volume"
    [ -z "$(find "$(home_of "$other")" -name "${SESSIONS[$name]}.jsonl")" ] ||
      fail "$name's session ${SESSIONS[$name]} is in $other's home volume"
  done
  ok "the sessions never mix: each lives in its own home volume and not in the other's"
}

# A forced update replaces the task (stop first): SIGINT, the goodbye line, exit status 0,
# then a new task on the same volumes whose next instruction continues the session.
reschedule() {
  local old new code alpha
  alpha="$(workspace_of alpha)"
  old="$(container_of alpha)"
  docker_ service update --force --detach=false --quiet "$(service_of alpha)" >/dev/null ||
    fail "docker service update --force failed"
  wait_step "service_up alpha" "the second start of alpha" starts_are "$alpha" 2
  new="$(container_of alpha)"
  if [ -z "$new" ] || [ "$new" = "$old" ]; then
    fail "the update did not replace alpha's container"
  fi
  code="$(docker_ inspect --format '{{.State.ExitCode}}' "$old")"
  [ "$code" = 0 ] || fail "alpha's replaced daemon exited with status $code"
  goodbye_before_start alpha 2 ||
    fail "the line before alpha's second start is not the goodbye line"
  ok "docker service update --force: alpha's daemon stopped with its goodbye line and" \
    "status 0, a new container started on the same volumes"
  append_to "$alpha" "$SECOND_ALPHA"$'\n---\n'
  wait_step "service_up alpha" "the end of alpha's instruction #2" log_has "$alpha" "指令 #2 完成"
  log_has "$alpha" "[回复] 会话还在" || fail "alpha's instruction #2 did not get its reply"
  ! log_has "$alpha" "会话可能丢失" || fail "alpha's engine did not find its session"
  [ "$(session_id "$alpha")" = "${SESSIONS[alpha]}" ] ||
    fail "alpha's session changed: ${SESSIONS[alpha]} became $(session_id "$alpha")"
  conversation_carries "$WORK/alpha.requests.jsonl" 2 "$DEMO_INSTRUCTION" ||
    fail "alpha's request for instruction #2 does not carry instruction #1"
  ok "after the reschedule alpha's instruction #2 continued session ${SESSIONS[alpha]}" \
    "(its request carries instruction #1)"
}

# Deploying again with a third workspace and a new configuration for alpha: gamma starts,
# alpha's task is replaced (an orderly stop first) to read its new secret, beta's is left alone.
add_and_rotate() {
  local beta_container beta_secret old_secret new_secret suffix
  beta_container="$(container_of beta)"
  beta_secret="$(secret_of beta)"
  old_secret="$(secret_of alpha)"
  OLD_ALPHA_CREDENTIAL=${CREDENTIALS[alpha]}
  new_configuration alpha alpha
  make_workspace gamma beta
  WORKSPACES+=(gamma)
  deploy
  # While the update replaces the task, the service has none to run for a moment.
  wait_for "alpha's third start" "$STEP_DEADLINE" starts_are "$(workspace_of alpha)" 3
  goodbye_before_start alpha 3 ||
    fail "the line before alpha's third start is not the goodbye line"
  new_secret="$(secret_of alpha)"
  [ "$new_secret" != "$old_secret" ] || fail "alpha's new configuration did not make a new secret"
  suffix="$(cut -d ' ' -f 1 "$WORK/stack/alpha/$SUFFIX_FILE")"
  [ "$new_secret" = "zererir-alpha-config-$suffix" ] ||
    fail "alpha's service uses the secret $new_secret, not zererir-alpha-config-$suffix"
  [ "$(secret_of beta)" = "$beta_secret" ] ||
    fail "beta's unchanged configuration moved from the secret $beta_secret to $(secret_of beta)"
  wait_for "$(service_of gamma) to run its replica" "$STEP_DEADLINE" replicas_are gamma 1/1
  wait_step "service_up gamma" "the daemon of gamma to create instructions.md" \
    test -f "$(workspace_of gamma)/instructions.md"
  [ "$(container_of beta)" = "$beta_container" ] || fail "deploying again replaced beta's task"
  docker_ secret rm "$old_secret" >/dev/null ||
    fail "alpha's old secret $old_secret is still in use"
  ok "deployed again with gamma added and a new configuration for alpha: gamma 1/1, beta's" \
    "task and secret $beta_secret untouched, alpha's replaced (goodbye line first) to read the" \
    "new secret $new_secret; the old one, unused, removed"
}

# beta's consumed text changes under it (a person edited an instruction already taken): the
# daemon halts, and so does every start after it (exit 1); Swarm restarts it
# MAX_ATTEMPTS times and then leaves it down. alpha takes an instruction meanwhile.
halt_one() {
  local file tasks alpha beta
  alpha="$(workspace_of alpha)"
  beta="$(workspace_of beta)"
  file="$beta/instructions.md"
  # The daemon reads the consumed text again when new text follows it.
  { sed 's/hello\.txt/hallo.txt/' "$file" && printf '再写一个文件\n---\n'; } >"$file.new"
  chown "$UID_IN_IMAGE:$UID_IN_IMAGE" "$file.new"
  mv "$file.new" "$file"
  append_to "$alpha" "$THIRD_ALPHA"$'\n---\n'
  wait_for "beta to halt at $((MAX_ATTEMPTS + 1)) starts" "$STEP_DEADLINE" \
    starts_are "$beta" $((MAX_ATTEMPTS + 1))
  wait_for "Swarm to give beta up" "$STEP_DEADLINE" given_up beta
  wait_step "service_up alpha" "the end of alpha's instruction #3" log_has "$alpha" "指令 #3 完成"
  log_has "$alpha" "[回复] alpha 还在工作。" || fail "alpha's instruction #3 did not get its reply"
  [ "$(session_id "$alpha")" = "${SESSIONS[alpha]}" ] ||
    fail "alpha's session changed at instruction #3"
  # Swarm would have queued the next attempt by now; wait out two more delays to see none.
  sleep $((2 * RESTART_DELAY))
  starts_are "$beta" $((MAX_ATTEMPTS + 1)) ||
    fail "Swarm restarted beta more than $MAX_ATTEMPTS times"
  tasks="$(docker_ service ps --format '{{.CurrentState}}' "$(service_of beta)" | grep -c Failed)"
  [ "$(log_count "$beta" "已停机，等待人工处理")" -eq $((MAX_ATTEMPTS + 1)) ] ||
    fail "beta did not halt at each of its $((MAX_ATTEMPTS + 1)) starts"
  [ "$(replicas_of beta)" = 0/1 ] || fail "beta shows $(replicas_of beta) replicas, not 0/1"
  ok "beta halted at each of $((MAX_ATTEMPTS + 1)) starts ($tasks tasks failed), Swarm" \
    "stopped after $MAX_ATTEMPTS restarts and shows 0/1; meanwhile alpha finished instruction #3"
}

# A person puts back what beta had taken in and has Swarm start it again: the daemon goes on
# with the instruction that came after, in the same session.
repair_and_restart() {
  local file beta
  beta="$(workspace_of beta)"
  file="$beta/instructions.md"
  sed 's/hallo\.txt/hello.txt/' "$file" >"$file.new"
  chown "$UID_IN_IMAGE:$UID_IN_IMAGE" "$file.new"
  mv "$file.new" "$file"
  docker_ service update --force --detach=false --quiet "$(service_of beta)" >/dev/null ||
    fail "docker service update --force of the repaired beta failed"
  wait_step "service_up beta" "beta's instruction #2 after the repair" \
    log_has "$beta" "指令 #2 完成"
  replicas_are beta 1/1 || fail "beta shows $(replicas_of beta) replicas after the repair"
  [ "$(session_id "$beta")" = "${SESSIONS[beta]}" ] ||
    fail "beta's session changed after the repair"
  ok "a person repaired beta's instructions.md; docker service update --force started it again" \
    "(1/1) and it took instruction #2 in session ${SESSIONS[beta]}"
}

credential_checks() {
  local name archive volumes=()
  for name in "${WORKSPACES[@]}"; do volumes+=("$(workspace_of "$name")" "$(home_of "$name")"); done
  credential_reached "$WORK/alpha.requests.jsonl" "$OLD_ALPHA_CREDENTIAL" 2 ||
    fail "alpha's first credential did not reach its endpoint for instruction #2"
  credential_reached "$WORK/alpha.requests.jsonl" "${CREDENTIALS[alpha]}" 3 ||
    fail "alpha's new credential did not reach its endpoint for instruction #3"
  credential_reached "$WORK/beta.requests.jsonl" "${CREDENTIALS[beta]}" ||
    fail "beta's credential never reached its endpoint"
  CREDENTIALS[alpha-before]=$OLD_ALPHA_CREDENTIAL
  for name in "${!CREDENTIALS[@]}"; do
    ! grep -rlF -- "${CREDENTIALS[$name]}" "${volumes[@]}" ||
      fail "a volume holds $name's credential"
  done
  ok "each credential reached its own endpoint (alpha's first one until the rotation, the new" \
    "one after it), and no file of the ${#volumes[@]} volumes holds one"
  local objects
  mapfile -t objects < <(docker_ ps --all --quiet; docker_ service ls --quiet
    docker_ secret ls --quiet; docker_ node ls --quiet
    for name in "${WORKSPACES[@]}"; do docker_ service ps --quiet "$(service_of "$name")"; done)
  docker_ inspect "${objects[@]}" >"$WORK/inspect.json"
  for name in "${!CREDENTIALS[@]}"; do
    ! grep -qF -- "${CREDENTIALS[$name]}" "$WORK/inspect.json" ||
      fail "docker inspect shows $name's credential"
  done
  ok "docker inspect of every container, service, task, secret and node: no credential" \
    "($(jq length "$WORK/inspect.json") objects)"
  archive="$WORK/image.tar"
  docker_ save --output "$archive" "$IMAGE"
  ! image_archive_holds "$archive" "${CREDENTIALS[@]}" || fail "a layer of $IMAGE holds a credential"
  ok "no layer of $IMAGE in dockerd holds a credential" \
    "(docker save, $(du -m "$archive" | cut -f1) MB searched)"
  rm -f "$archive"
}

# The stack's removal stops every daemon in order and leaves nothing of the stack behind.
remove_stack() {
  local name pid pids=()
  for name in "${WORKSPACES[@]}"; do
    pid="$(docker_ inspect --format '{{.State.Pid}}' "$(container_of "$name")")"
    mapfile -t -O "${#pids[@]}" pids < <(echo "$pid"; pgrep -P "$pid")
  done
  docker_ stack rm "$STACK" >/dev/null
  DEPLOYED=""
  wait_for "the stack's containers to go" "$STEP_DEADLINE" no_stack_containers
  for pid in "${pids[@]}"; do
    [ ! -e "/proc/$pid" ] || fail "process $pid of the stack's containers outlived it"
  done
  for name in "${WORKSPACES[@]}"; do
    goodbye_last "$(workspace_of "$name")" ||
      fail "the goodbye line is not the last line of $name's output.log"
  done
  [ -z "$(docker_ secret ls --quiet)" ] || fail "secrets outlived the stack"
  [ -z "$(docker_ service ls --quiet)" ] || fail "services outlived the stack"
  ok "docker stack rm: the goodbye line last in each output.log (${WORKSPACES[*]}), no" \
    "container, no process (${#pids[@]} of theirs), no service and no secret left"
}

main() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (dockerd, and volumes owned by uid $UID_IN_IMAGE)"
  command -v podman >/dev/null || skip "podman is missing, which holds the project's image"
  WORK="$(mktemp -d /tmp/zererir-swarm-test.XXXXXX)"
  chmod 0755 "$WORK"
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
  generator_checks
  install_docker
  start_docker
  make_swarm
  load_image
  build_endpoint "${BUILD_DIR:-$ROOT/build/release}"
  write_scenarios
  local name
  for name in "${WORKSPACES[@]}"; do
    start_endpoint_of "$name"
    make_workspace "$name" "$name"
  done
  say "model endpoints on 127.0.0.1:${PORTS[alpha]} (alpha) and ${PORTS[beta]} (beta)"
  deploy
  converge
  check_confinement alpha
  approval_loop alpha
  approval_loop beta
  sessions_apart
  reschedule
  add_and_rotate
  halt_one
  repair_and_restart
  credential_checks
  remove_stack
  docker_ swarm leave --force >/dev/null
  IN_SWARM=""
  ok "left the swarm"
  PASSED=1
  say "all checks passed"
}

main "$@"
