#!/usr/bin/env bash
# Prints a Docker Swarm stack (compose file format 3.8) with one service per workspace:
#
#   packaging/swarm/zererir-stack.sh [OPTIONS] NAME... > zererir-stack.yml
#   docker stack deploy --resolve-image never -c zererir-stack.yml zererir
#
# Each NAME is a workspace with its files under ROOT/NAME on the node that runs it:
#   ROOT/NAME/workspace    the workspace (owner 10001:10001, mode 0750)
#   ROOT/NAME/home         the engine's home, where its sessions live (owner 10001:10001)
#   ROOT/NAME/config.json  its configuration, "workspace": "/workspace", readable by root;
#                          `docker stack deploy` makes it the Docker secret
#                          zererir-NAME-config-SUFFIX, which the daemon reads at
#                          /run/secrets/zererir-config.json
#   ROOT/NAME/config.json.secret-suffix
#                          written here (mode 0600): SUFFIX, 12 random hexadecimal digits,
#                          and the SHA-256 of the config.json it was drawn for
# Adding a workspace is adding its NAME and deploying again: the services already running are
# left as they are. A changed config.json (a new credential) gets a new SUFFIX, so it is a new
# secret: deploying again replaces that workspace's task, with an orderly stop first. An
# unchanged one keeps its SUFFIX, and its service is left as it is. The SUFFIX is random, not
# taken from the configuration, because everyone who may list the swarm's secrets sees it.
# It writes in ROOT/NAME: run it as root, or as the owner of those directories.
#
#   --root DIR        where the workspaces' files lie (default /srv/zererir)
#   --image IMAGE     the daemon's image (default localhost/zererir:1.0.0)
#   --node HOSTNAME   pins every service to that node, where its directories are
#   --host-network    runs the services on the node's own network, for an endpoint on the
#                     node's loopback; otherwise the stack's default network
set -euo pipefail

ROOT_DIR=/srv/zererir
IMAGE=localhost/zererir:1.0.0
NODE=""
HOST_NETWORK=""
NAMES=()
SUFFIX_FILE=config.json.secret-suffix
SUFFIX_PATTERN='^[0-9a-f]{12}$'
declare -A SUFFIXES=()

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

parse_arguments() {
  while [ $# -gt 0 ]; do
    case $1 in
      --root) ROOT_DIR=${2:?--root needs a directory}; shift 2 ;;
      --image) IMAGE=${2:?--image needs an image}; shift 2 ;;
      --node) NODE=${2:?--node needs a host name}; shift 2 ;;
      --host-network) HOST_NETWORK=1; shift ;;
      -h | --help) usage ;;
      -*) echo "zererir-stack: unknown option $1" >&2; usage ;;
      *) NAMES+=("$1"); shift ;;
    esac
  done
  [ ${#NAMES[@]} -gt 0 ] || usage
  [[ $ROOT_DIR == /* ]] || { echo "zererir-stack: --root must be absolute: $ROOT_DIR" >&2; exit 2; }
  local name
  for name in "${NAMES[@]}"; do
    # A service, a secret and a directory are named after it.
    [[ $name =~ ^[a-z0-9][a-z0-9-]{0,39}$ ]] || {
      echo "zererir-stack: a workspace name is 1-40 of a-z, 0-9 and '-': $name" >&2
      exit 2
    }
  done
}

# What every workspace's service shares.
print_common() {
  cat <<YAML
# One zererir daemon per workspace. Made by packaging/swarm/zererir-stack.sh; to add a
# workspace, run it again with one more name and deploy again.
version: "3.8"

x-zererir: &zererir
  image: $IMAGE
  # setpriv sets no_new_privs for tini, the daemon and every command it runs (Swarm services
  # have no no-new-privileges option of their own); tini reaps what those commands leave.
  entrypoint: ["/usr/bin/setpriv", "--no-new-privs", "/usr/bin/tini", "--", "/usr/bin/zererir"]
  command: ["--config", "/run/secrets/zererir-config.json"]
  read_only: true
  cap_drop: [ALL]
  # The daemon's orderly stop: it ends its engine run, writes its goodbye line and exits 0.
  stop_signal: SIGINT
  stop_grace_period: 120s
  deploy:
    # One daemon per workspace, ever: one replica, and an update stops the old task before it
    # starts the new one.
    replicas: 1
    update_config:
      order: stop-first
    rollback_config:
      order: stop-first
    # A halt (instructions.md changed where it had been read) exits 1 and halts again at every
    # start until a person repairs the file: a few restarts cover a crash, then the service
    # stays down (0/1) for a person. An orderly stop exits 0 and is not restarted. Restarts
    # are counted over the window, so a crash now and then is always restarted.
    restart_policy:
      condition: on-failure
      delay: 10s
      max_attempts: 3
      window: 10m
YAML
  # The workspaces' directories are on that node's disk: the services must run there.
  if [ -n "$NODE" ]; then
    cat <<YAML
    placement:
      constraints: ["node.hostname == $NODE"]
YAML
  else
    cat <<'YAML'
    # A workspace's directories lie on one node's disk: pin the services to that node
    # (zererir-stack.sh --node NODE) with
    #   placement:
    #     constraints: ["node.hostname == NODE"]
    # or keep the directories on storage that every node mounts.
YAML
  fi
  if [ -n "$HOST_NETWORK" ]; then
    cat <<'YAML'
  networks: [host]
YAML
  fi
}

print_service() {
  local name=$1 dir="$ROOT_DIR/$1"
  cat <<YAML
  $name:
    <<: *zererir
    secrets:
      - source: $name-config
        target: zererir-config.json
        uid: "10001"
        gid: "10001"
        mode: 0400
    volumes:
      - {type: bind, source: $dir/workspace, target: /workspace}
      - {type: bind, source: $dir/home, target: /home/lumora}
      - {type: tmpfs, target: /tmp}
YAML
}

# Swarm's secrets cannot change: a new configuration must be a new secret (and the service that
# uses it is updated), and the same configuration the same secret (and the service is left
# alone). A secret's name is seen by everyone who may list secrets, so its suffix is drawn at
# random, and which configuration it belongs to is known only from SUFFIX_FILE beside
# config.json: the suffix and the SHA-256 of the configuration it was drawn for. A
# configuration with another SHA-256, or a SUFFIX_FILE that is missing or unreadable, gets a
# new suffix.
read_suffixes() {
  local name dir file digest kept suffix old_suffix old_digest
  for name in "${NAMES[@]}"; do
    dir="$ROOT_DIR/$name"
    file="$dir/config.json"
    if ! { [ -f "$file" ] && [ -r "$file" ]; }; then
      echo "zererir-stack: cannot read $file, the configuration of workspace $name" >&2
      exit 1
    fi
    digest="$(sha256sum <"$file" | cut -d ' ' -f 1)"
    kept="$dir/$SUFFIX_FILE"
    old_suffix="" old_digest=""
    if [ -f "$kept" ] && [ -r "$kept" ]; then
      read -r old_suffix old_digest _ <"$kept" || true
    fi
    if [[ $old_suffix =~ $SUFFIX_PATTERN ]] && [ "$old_digest" = "$digest" ]; then
      suffix=$old_suffix
    else
      suffix="$(random_suffix)"
      # A changed configuration must not land on the name it had.
      while [ "$suffix" = "$old_suffix" ]; do suffix="$(random_suffix)"; done
    fi
    keep_suffix "$kept" "$suffix $digest"
    SUFFIXES[$name]=$suffix
  done
}

random_suffix() {
  local suffix
  suffix="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  if ! [[ $suffix =~ $SUFFIX_PATTERN ]]; then
    echo "zererir-stack: cannot read /dev/urandom" >&2
    exit 1
  fi
  echo "$suffix"
}

# keep_suffix FILE LINE: FILE holds LINE alone, as a regular file of mode 0600. It is written
# again only when it does not (a new temporary file, 0600 from its creation, renamed over it).
keep_suffix() {
  local file=$1 line=$2 temporary
  if [ -f "$file" ] && [ ! -L "$file" ] && [ "$(stat -c %a "$file")" = 600 ] &&
    [ "$(cat "$file")" = "$line" ]; then
    return
  fi
  if ! temporary="$(mktemp "$file.XXXXXX" 2>/dev/null)"; then
    echo "zererir-stack: cannot write $file (run as the owner of ${file%/*})" >&2
    exit 1
  fi
  if ! { chmod 0600 "$temporary" && printf '%s\n' "$line" >"$temporary" &&
    mv -f "$temporary" "$file"; }; then
    rm -f "$temporary"
    echo "zererir-stack: cannot write $file" >&2
    exit 1
  fi
}

print_secret() {
  cat <<YAML
  $1-config:
    name: zererir-$1-config-${SUFFIXES[$1]}
    file: $ROOT_DIR/$1/config.json
YAML
}

main() {
  parse_arguments "$@"
  read_suffixes
  local name
  print_common
  printf '\nservices:\n'
  for name in "${NAMES[@]}"; do print_service "$name"; done
  printf '\nsecrets:\n'
  for name in "${NAMES[@]}"; do print_secret "$name"; done
  if [ -n "$HOST_NETWORK" ]; then
    printf '\nnetworks:\n  host:\n    external: true\n    name: host\n'
  fi
}

main "$@"
