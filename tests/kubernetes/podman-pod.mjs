#!/usr/bin/env node
// The pod that replica 0 of the manifest's StatefulSet would run, as a Pod document that
// `podman kube play` (podman 4.3) takes: the StatefulSet's pod template as it is, with the
// claims of its volumeClaimTemplates named as the StatefulSet controller names them
// (TEMPLATE-POD), which podman makes named volumes. The manifest's other documents (the
// Service, the NetworkPolicy) are left out. What is left out and the changes beyond that, the
// test's or podman 4.3's, are printed, one line each, on standard output. Writes the Pod as
// JSON (which podman reads as YAML) to OUTPUT, and the object of its settings alone
// (containers, volumes, security context) to SETTINGS, for the test to read.
//
//   node tests/kubernetes/podman-pod.mjs MANIFEST POD SECRET OUTPUT SETTINGS
//     POD     the pod's name
//     SECRET  the podman secret that stands for the manifest's Secret
//   KUBERNETES_DEPS=DIR   the packages scripts/setup.sh installs (default: .deps/kubernetes)
import { writeFileSync } from "node:fs";
import { loadDependencies, readManifest } from "./manifest.mjs";

// What podman 4.3 makes of the kinds the manifest has besides the StatefulSet: nothing.
const LEFT_OUT = {
  Service: "podman plays Pods and Deployments",
  NetworkPolicy: "podman has no network policy; the test's pod is on the host's network",
};

// The manifest's one StatefulSet; every other document is named in CHANGES as left out.
function statefulSet(dependencies, manifest, changes) {
  const documents = readManifest(dependencies, manifest);
  const faulty = documents.find((document) => document.errors.length);
  if (faulty) throw new Error(`${manifest}:${faulty.errors[0].line}: ${faulty.errors[0].message}`);
  const values = documents.map((document) => document.value).filter((value) => value);
  const sets = values.filter((value) => value.kind === "StatefulSet");
  if (sets.length !== 1) throw new Error(`${manifest} has ${sets.length} StatefulSets, not one`);
  for (const value of values.filter((other) => other.kind !== "StatefulSet")) {
    const reason = LEFT_OUT[value.kind] ?? "the test plays only the StatefulSet's pod";
    changes.push(`not applied by podman 4.3: ${value.kind} ${value.metadata?.name} (${reason})`);
  }
  return sets[0];
}

function podOf(set, name, changes) {
  const { template, volumeClaimTemplates = [] } = set.spec;
  const pod = {
    apiVersion: "v1",
    kind: "Pod",
    metadata: { name, labels: template.metadata?.labels ?? {} },
    spec: structuredClone(template.spec),
  };
  pod.spec.volumes ??= [];
  for (const claim of volumeClaimTemplates) {
    const claimName = `${claim.metadata.name}-${name}`;
    pod.spec.volumes.push({ name: claim.metadata.name, persistentVolumeClaim: { claimName } });
  }
  changes.push(`StatefulSet ${set.metadata.name}: replica 0's pod is Pod ${name}, its claims ` +
    volumeClaimTemplates.map((claim) => `${claim.metadata.name}-${name}`).join(", ") +
    " podman named volumes");
  changes.push("not applied by podman 4.3: the StatefulSet itself (it plays Pods and " +
    "Deployments); the test plays replica 0's pod");
  for (const claim of volumeClaimTemplates) {
    changes.push(`not applied by podman 4.3: claim ${claim.metadata.name}: storage ` +
      `${claim.spec?.resources?.requests?.storage}, ${claim.spec?.accessModes?.join(", ")} ` +
      "(podman volumes have neither size nor access mode)");
  }
  return pod;
}

// The test's own: the scripted model endpoint listens on the host's 127.0.0.1, and a podman
// secret of the test's name keeps any of the host's own secrets out of the way.
function forTheTest(pod, secret, changes) {
  pod.spec.hostNetwork = true;
  changes.push("for the test: hostNetwork: true " +
    "(the model endpoint listens on the host's 127.0.0.1)");
  for (const volume of pod.spec.volumes) {
    if (!volume.secret) continue;
    changes.push(`for the test: volume ${volume.name}: Secret ${volume.secret.secretName} is the ` +
      `podman secret ${secret}`);
    volume.secret.secretName = secret;
  }
}

// podman 4.3's own: it reads a secret volume's `optional` without checking that it is there,
// and crashes (nil pointer) when it is not; false is Kubernetes' default. It makes an emptyDir
// a podman volume of the pod volume's name, which any other pod naming one so would share: the
// pod's name in it keeps the volume the pod's own.
function forPodman(pod, changes) {
  for (const volume of pod.spec.volumes.filter((candidate) => candidate.emptyDir)) {
    const name = `${volume.name}-${pod.metadata.name}`;
    for (const container of pod.spec.containers) {
      for (const mount of container.volumeMounts ?? []) {
        if (mount.name === volume.name) mount.name = name;
      }
    }
    changes.push(`for podman 4.3: emptyDir volume ${volume.name} is named ${name} (podman 4.3 ` +
      "names the podman volume of an emptyDir after it, shared by every pod that names one so)");
    volume.name = name;
  }
  for (const volume of pod.spec.volumes) {
    if (!volume.secret || volume.secret.optional !== undefined) continue;
    volume.secret.optional = false;
    changes.push(`for podman 4.3: volume ${volume.name}: optional: false, Kubernetes' default ` +
      "(podman 4.3 crashes on a secret volume without it)");
  }
}

function main([manifest, name, secret, output, settings]) {
  if (!settings) throw new Error("usage: podman-pod.mjs MANIFEST POD SECRET OUTPUT SETTINGS");
  const changes = [];
  const pod = podOf(statefulSet(loadDependencies(), manifest, changes), name, changes);
  forTheTest(pod, secret, changes);
  forPodman(pod, changes);
  writeFileSync(output, `${JSON.stringify(pod, null, 2)}\n`);
  writeFileSync(settings, `${JSON.stringify(pod.spec, null, 2)}\n`);
  for (const change of changes) console.log(change);
}

try {
  main(process.argv.slice(2));
} catch (error) {
  console.error(`podman-pod: ${error.message}`);
  process.exitCode = 1;
}
