#!/usr/bin/env node
// What the API schemas cannot see of a manifest's NetworkPolicies: whether they shut the
// StatefulSet's pods off as intended. A policy whose selector misses the pods, or whose
// policyTypes leave a direction out, restricts nothing there and no cluster complains; an
// egress rule without `to` or `ports` lets the pods reach every address or every port. Each
// NetworkPolicy must select the pod template (its matchLabels all among the template's labels),
// list Ingress and Egress in policyTypes, have no ingress rule, and give each egress rule both
// its peers and its ports. Prints one line per policy, "ok" or its faults beneath it with
// their lines, as validate.mjs does; exits 0 when the manifest has a StatefulSet and at least
// one policy and every policy passed, 1 otherwise.
//
//   node tests/kubernetes/network-policy.mjs MANIFEST
//   KUBERNETES_DEPS=DIR   the packages scripts/setup.sh installs (default: .deps/kubernetes)
import { loadDependencies, pathText, readManifest } from "./manifest.mjs";

// The member under which the Kubernetes API holds an object's body, as a fault's path names it.
const BODY = "spec";

function faultsOf(policy, podLabels) {
  const faults = [];
  const body = policy.spec ?? {};
  const at = (...path) => [BODY, ...path];
  const selector = body.podSelector ?? {};
  if (selector.matchExpressions?.length) {
    faults.push({ path: at("podSelector", "matchExpressions"),
      message: "matchExpressions: this check reads matchLabels only" });
  }
  for (const [key, value] of Object.entries(selector.matchLabels ?? {})) {
    if (podLabels[key] !== value) {
      faults.push({ path: at("podSelector", "matchLabels", key),
        message: `selects ${key}=${value}, which the StatefulSet's pods do not carry` });
    }
  }
  for (const type of ["Ingress", "Egress"]) {
    if (!(body.policyTypes ?? []).includes(type)) {
      faults.push({ path: at("policyTypes"),
        message: `${type} is not listed: that direction is not restricted` });
    }
  }
  if (body.ingress?.length) {
    faults.push({ path: at("ingress"), message: "an ingress rule lets connections in" });
  }
  (body.egress ?? []).forEach((rule, i) => {
    if (!rule.to?.length) {
      faults.push({ path: at("egress", i), message: "no \"to\": every address is allowed" });
    }
    if (!rule.ports?.length) {
      faults.push({ path: at("egress", i), message: "no \"ports\": every port is allowed" });
    }
  });
  return faults;
}

function main([file]) {
  if (!file) throw new Error("usage: network-policy.mjs MANIFEST");
  const documents = readManifest(loadDependencies(), file);
  const faulty = documents.find((document) => document.errors.length);
  if (faulty) throw new Error(`${file}:${faulty.errors[0].line}: ${faulty.errors[0].message}`);
  const sets = documents.filter((document) => document.value?.kind === "StatefulSet");
  if (sets.length !== 1) throw new Error(`${file} has ${sets.length} StatefulSets, not one`);
  const podLabels = sets[0].value.spec?.template?.metadata?.labels ?? {};
  const policies = documents.filter((document) => document.value?.kind === "NetworkPolicy");
  if (policies.length === 0) {
    console.log(`${file}: no NetworkPolicy`);
    return 1;
  }
  let status = 0;
  for (const document of policies) {
    const heading = `${file}:${document.line}: NetworkPolicy ${document.value.metadata?.name}`;
    const faults = faultsOf(document.value, podLabels);
    if (faults.length === 0) {
      console.log(`${heading}: ok`);
      continue;
    }
    status = 1;
    console.log(`${heading}: ${faults.length} ${faults.length === 1 ? "fault" : "faults"}`);
    for (const fault of faults) {
      console.log(`  ${file}:${document.lineOf(fault.path)}: ${pathText(fault.path)}: ` +
        fault.message);
    }
  }
  return status;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (error) {
  console.error(`network-policy: ${error.message}`);
  process.exitCode = 2;
}
