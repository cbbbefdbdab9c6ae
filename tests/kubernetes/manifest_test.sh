#!/usr/bin/env bash
# The checks of the Kubernetes manifest (validate.mjs and network-policy.mjs beside this
# script), tested: the manifest packaging/kubernetes/zererir.yaml passes them, and copies of it
# broken one way each fail one of them with exactly one fault, named by the message the break
# should get. Run by CTest.
#
#   manifest_test.sh [DEPS]   DEPS: the check's packages, as scripts/setup.sh installs them
#                             (default: .deps/kubernetes of this checkout)
#   NODE=PATH                 the node executable (default: node on PATH)
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

MANIFEST="$ROOT/packaging/kubernetes/zererir.yaml"
VALIDATE="$ROOT/tests/kubernetes/validate.mjs"
NETWORK_POLICY="$ROOT/tests/kubernetes/network-policy.mjs"
NODE="${NODE:-node}"
export KUBERNETES_DEPS="${1:-$ROOT/.deps/kubernetes}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

command -v "$NODE" >/dev/null || die "no node executable ($NODE): run scripts/setup.sh"

# validate FILE, network_policy FILE: run that check on FILE; its output in $WORK/output, its
# exit status in STATUS.
validate() { run_check "$VALIDATE" "$1"; }
network_policy() { run_check "$NETWORK_POLICY" "$1"; }
run_check() {
  STATUS=0
  "$NODE" "$1" "$2" >"$WORK/output" 2>&1 || STATUS=$?
}

# broken_copy FROM TO: the manifest with its only occurrence of the text FROM replaced by TO, in
# $WORK/broken.yaml. FROM must be there exactly once, so that the table follows the manifest.
broken_copy() {
  local text from=$1 to=$2 rest
  text="$(cat "$MANIFEST")"
  rest="${text#*"$from"}"
  [ "$rest" != "$text" ] || fail "the manifest no longer contains \"$from\": update this table"
  [ "${rest#*"$from"}" = "$rest" ] || fail "\"$from\" is in the manifest more than once"
  printf '%s\n' "${text/"$from"/"$to"}" >"$WORK/broken.yaml"
}

show_output() { sed 's/^/    /' "$WORK/output" >&2; }

# refused WHAT FROM TO MESSAGE: the break is found by validate, as one fault whose line carries
# MESSAGE; CHECK=network_policy refused ... has network_policy find it.
refused() {
  local what=$1 message=$4 faults
  broken_copy "$2" "$3"
  "${CHECK:-validate}" "$WORK/broken.yaml"
  faults="$(grep -c '^  ' "$WORK/output" || true)"
  if [ "$STATUS" -ne 1 ] || [ "$faults" -ne 1 ] || ! grep -qF -- "$message" "$WORK/output"; then
    show_output
    fail "$what: expected exit status 1 and one fault \"$message\";" \
      "got status $STATUS and $faults faults"
  fi
  ok "$what: refused with \"$message\""
}

# accepted WHAT FROM TO: a manifest Kubernetes reads the same passes as well.
accepted() {
  broken_copy "$2" "$3"
  validate "$WORK/broken.yaml"
  if [ "$STATUS" -ne 0 ]; then
    show_output
    fail "$1: expected to pass, got exit status $STATUS"
  fi
  ok "$1: passes"
}

validate "$MANIFEST"
if [ "$STATUS" -ne 0 ] || [ "$(grep -c ': ok$' "$WORK/output")" -ne 3 ]; then
  show_output
  fail "the manifest does not pass the check (exit status $STATUS)"
fi
sed 's/^/    /' "$WORK/output" >&2
ok "packaging/kubernetes/zererir.yaml passes: all three documents"
network_policy "$MANIFEST"
if [ "$STATUS" -ne 0 ]; then
  show_output
  fail "the manifest's NetworkPolicy does not pass its check (exit status $STATUS)"
fi
sed 's/^/    /' "$WORK/output" >&2
ok "packaging/kubernetes/zererir.yaml: its NetworkPolicy shuts the StatefulSet's pods off"

refused "a number written as a string" \
  'terminationGracePeriodSeconds: 120' 'terminationGracePeriodSeconds: "120"' \
  'spec.template.spec.terminationGracePeriodSeconds: must be integer'
refused "a container without a name" \
  $'- name: zererir\n          image:' '- image:' \
  'spec.template.spec.containers[0]: must have required property name'
refused "a value outside the allowed ones" \
  'type: RuntimeDefault' 'type: Runtimedefault' \
  'seccompProfile.type: must be equal to one of the allowed values'
refused "a malformed quantity" \
  'memory: 2Gi' 'memory: 2 GiB' \
  'resources.limits.memory: must be number or must match format "quantity"'
refused "a misspelt field" \
  'readOnlyRootFilesystem: true' 'readOnlyRootFileSystem: true' \
  'securityContext.readOnlyRootFileSystem: unknown field, not in SecurityContext'
refused "a field at the wrong level" \
  'imagePullPolicy: IfNotPresent' $'imagePullPolicy: IfNotPresent\n          runAsUser: 10001' \
  'spec.template.spec.containers[0].runAsUser: unknown field, not in Container'
refused "a beta API that Kubernetes no longer serves" \
  $'apiVersion: apps/v1\nkind: StatefulSet' $'apiVersion: apps/v1beta1\nkind: StatefulSet' \
  'apps/v1beta1 is a beta API'
refused "a kind the API does not have" \
  'kind: Service' 'kind: Servise' \
  'unknown kind Servise in v1'
refused "a key given twice" \
  '  replicas: 1' $'  replicas: 1\n  replicas: 2' \
  'YAML: Map keys must be unique'
refused "a field at the wrong level in the NetworkPolicy" \
  'cidr: 192.0.2.10/32' $'cidr: 192.0.2.10/32\n            port: 443' \
  'spec.egress[0].to[0].ipBlock.port: unknown field, not in IPBlock'
# Kubernetes reads YAML 1.1: yes is a boolean there (a YAML 1.2 reader sees a string).
accepted "a YAML 1.1 boolean" 'runAsNonRoot: true' 'runAsNonRoot: yes'

# Valid for the API, but the pods would not be shut off.
CHECK=network_policy refused "a policy that selects other pods" \
  $'  podSelector:\n    matchLabels:\n      app.kubernetes.io/name: zererir' \
  $'  podSelector:\n    matchLabels:\n      app.kubernetes.io/name: zererir-other' \
  'selects app.kubernetes.io/name=zererir-other, which the StatefulSet'
CHECK=network_policy refused "ingress left out of policyTypes" \
  'policyTypes: ["Ingress", "Egress"]' 'policyTypes: ["Egress"]' \
  'Ingress is not listed: that direction is not restricted'
CHECK=network_policy refused "an ingress rule" \
  'policyTypes: ["Ingress", "Egress"]' $'policyTypes: ["Ingress", "Egress"]\n  ingress: [{}]' \
  'an ingress rule lets connections in'
CHECK=network_policy refused "an egress rule to every address" \
  $'- to:\n        - ipBlock:\n            cidr: 192.0.2.10/32\n      ports:' '- ports:' \
  'no "to": every address is allowed'
say "all checks passed"
