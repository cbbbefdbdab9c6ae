#!/usr/bin/env node
// Checks Kubernetes manifests against the API of one Kubernetes release, before any cluster
// sees them: every YAML document must parse (as Kubernetes reads YAML), name an apiVersion and
// kind of that release's stable API, and match the kind's schema (types, required fields,
// allowed values) with no field the schema does not know. Prints one line per document, "ok"
// or its faults beneath it with their lines; exits 0 when every document passed, 1 otherwise.
//
//   node tests/kubernetes/validate.mjs MANIFEST...
//   KUBERNETES_DEPS=DIR   the packages scripts/setup.sh installs (default: .deps/kubernetes)
//
// The schemas are those of kubernetes-models, generated from the release's OpenAPI document.
// Its validators let unknown fields through, so a TypeScript check of each document as an
// object literal of the kind's interface refuses those (tsc's excess-property check).
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  importModel, loadDependencies, modelFile, packageVersion, pathText, pointerPath, readManifest,
} from "./manifest.mjs";

const KUBERNETES_RELEASE = "1.36.0";
// The kubernetes-models release generated from KUBERNETES_RELEASE's OpenAPI document (its
// change log: "Update to Kubernetes v1.36.0").
const MODELS_VERSION = "5.1.0";

const API_VERSION = /^(?:[a-z0-9]([a-z0-9.-]*[a-z0-9])?\/)?v\d+(?:(alpha|beta)\d*)?$/;
const KIND = /^[A-Z][A-Za-z0-9]*$/;

// ---- one document ----

function describe(value) {
  if (value === undefined) return "a document that does not parse";
  const kind = typeof value?.kind === "string" ? value.kind : "(no kind)";
  const name = typeof value?.metadata?.name === "string" ? value.metadata.name : "(no name)";
  const apiVersion = typeof value?.apiVersion === "string" ? value.apiVersion : "no apiVersion";
  return `${kind} ${name} (${apiVersion})`;
}

// The model class of the document's apiVersion and kind, or the reason there is none.
async function findModel(dependencies, value) {
  const { apiVersion, kind } = value;
  if (typeof apiVersion !== "string" || typeof kind !== "string") {
    return { refusal: "the document lacks apiVersion or kind" };
  }
  const version = API_VERSION.exec(apiVersion);
  if (!version || !KIND.test(kind)) return { refusal: `no such API: ${apiVersion} ${kind}` };
  // The models keep the beta APIs of earlier releases, which later ones removed; a cluster
  // serves its own alpha and beta APIs only where they were turned on.
  if (version[2]) {
    const article = version[2] === "alpha" ? "an" : "a";
    return { refusal: `${apiVersion} is ${article} ${version[2]} API: ` +
      `only stable APIs of Kubernetes ${KUBERNETES_RELEASE} are accepted` };
  }
  let module;
  try {
    module = await importModel(dependencies, apiVersion, kind);
  } catch (error) {
    if (error.code !== "ERR_MODULE_NOT_FOUND") throw error;
  }
  // The package also has modules for the pieces of objects (Container, PodSpec): only a class
  // that carries an apiVersion and kind is a kind of the API.
  const model = module?.[kind];
  if (model?.apiVersion !== apiVersion || model?.kind !== kind) {
    return { refusal: `unknown kind ${kind} in ${apiVersion} (Kubernetes ${KUBERNETES_RELEASE})` };
  }
  return { model };
}

function schemaFaults(model, value) {
  try {
    new model(value).validate();
    return [];
  } catch (error) {
    if (!Array.isArray(error.errors)) throw error;
    return mergeAlternatives(error.errors).map((fault) => ({
      path: pointerPath(fault.instancePath),
      message: fault.params?.allowedValues
        ? `${fault.message}: ${fault.params.allowedValues.join(", ")}`
        : fault.message,
    }));
  }
}

// A value that matches none of a oneOf's or anyOf's schemas (a quantity is a number or a
// string of format "quantity") fails each of them and the oneOf: one fault, its alternatives
// joined.
function mergeAlternatives(faults) {
  const choices = new Set(faults.filter((fault) => ["oneOf", "anyOf"].includes(fault.keyword))
    .map((fault) => fault.instancePath));
  const merged = [];
  for (const fault of faults) {
    if (!choices.has(fault.instancePath)) merged.push(fault);
    else if (!["oneOf", "anyOf"].includes(fault.keyword)) {
      const first = merged.find((other) => other.instancePath === fault.instancePath);
      if (first) first.message = `${first.message} or ${fault.message}`;
      else merged.push({ ...fault });
    }
  }
  return merged;
}

// ---- unknown fields: tsc on each document as an object literal ----

// The document as TypeScript: `const document: I<Kind> = {...}` with one property a line, and
// the document path of each line, so that tsc's line numbers lead back to the fields.
function typeScriptSource(dependencies, value) {
  const { apiVersion, kind } = value;
  const lines = [`import type { I${kind} as Model } from ` +
    `${JSON.stringify(modelFile(dependencies, apiVersion, kind))};`];
  const paths = [[]];
  const emit = (text, path) => {
    lines.push(text);
    paths.push(path);
  };
  const literal = (item, path, indent, head, tail) => {
    if (item === null || typeof item !== "object") {
      emit(`${indent}${head}${JSON.stringify(item)}${tail}`, path);
      return;
    }
    const array = Array.isArray(item);
    emit(`${indent}${head}${array ? "[" : "{"}`, path);
    for (const [key, member] of Object.entries(item)) {
      const index = array ? Number(key) : key;
      const head = array ? "" : `${JSON.stringify(key)}: `;
      literal(member, [...path, index], `${indent}  `, head, ",");
    }
    emit(`${indent}${array ? "]" : "}"}${tail}`, path);
  };
  literal(value, [], "", "export const document: Model = ", ";");
  return { text: `${lines.join("\n")}\n`, paths };
}

const TSC_DIAGNOSTIC = /^(.*)\((\d+),\d+\): error (TS\d+): (.*)$/;
// tsc's word for an unknown field: "... '"x"' does not exist in type 'IY'", with "Did you mean
// to write 'z'?" when it sees a likely spelling.
const UNKNOWN_FIELD =
  /'"?([^'"]+)"?' does not exist in type '([^']+)'(?:\. Did you mean to write '([^']+)'\?)?/;

function typeFault(code, message) {
  const unknown = (code === "TS2353" || code === "TS2561") && UNKNOWN_FIELD.exec(message);
  if (!unknown) return message;
  const [, , type, suggestion] = unknown;
  return `unknown field, not in ${type.replace(/^I/, "")}` +
    (suggestion ? ` (did you mean ${suggestion}?)` : "");
}

// Runs tsc once on every document that has a model; adds the faults it finds to the entries'
// faults, except where the schema check reported that path already.
function checkFields(dependencies, entries) {
  const checked = entries.filter((entry) => entry.model);
  if (checked.length === 0) return;
  const directory = mkdtempSync(join(tmpdir(), "zererir-kubernetes-check-"));
  try {
    const sources = checked.map((entry, i) => {
      const file = `document${i}.mts`;
      const source = typeScriptSource(dependencies, entry.value);
      writeFileSync(join(directory, file), source.text);
      return { file, entry, paths: source.paths };
    });
    const tsc = join(dependencies.modules, "typescript", "bin", "tsc");
    const run = spawnSync(process.execPath, [tsc, "--noEmit", "--strict", "--pretty", "false",
      "--module", "nodenext", "--target", "es2022", "--skipLibCheck",
      ...sources.map((source) => source.file)], { cwd: directory, encoding: "utf8" });
    if (run.error) throw run.error;
    const output = `${run.stdout}${run.stderr}`;
    let diagnostics = 0;
    for (const line of output.split("\n")) {
      const match = TSC_DIAGNOSTIC.exec(line);
      const source = match && sources.find((candidate) => candidate.file === match[1]);
      if (!source) continue;
      diagnostics += 1;
      const path = source.paths[Number(match[2]) - 1] ?? [];
      const { entry } = source;
      if (entry.faults.some((fault) => fault.path && pathText(fault.path) === pathText(path))) {
        continue;
      }
      entry.faults.push({ path, message: typeFault(match[3], match[4]) });
    }
    if (run.status !== 0 && diagnostics === 0) {
      throw new Error(`tsc failed (exit status ${run.status}):\n${output}`);
    }
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
}

// ---- the manifests ----

async function checkManifest(dependencies, file) {
  const entries = [];
  for (const document of readManifest(dependencies, file)) {
    const entry = { file, document, value: document.value, faults: [] };
    if (document.errors.length) {
      entry.faults = document.errors.map((error) => ({ line: error.line, message: error.message }));
    } else if (document.value === null || document.value === undefined) {
      continue; // an empty document, which kubectl skips too
    } else {
      const { model, refusal } = await findModel(dependencies, document.value);
      if (refusal) entry.faults.push({ message: refusal });
      else {
        entry.model = model;
        entry.faults = schemaFaults(model, document.value);
      }
    }
    entries.push(entry);
  }
  return entries;
}

function report(entry) {
  const { file, document, faults } = entry;
  const heading = `${file}:${document.line}: ${describe(entry.value)}`;
  if (faults.length === 0) {
    console.log(`${heading}: ok`);
    return;
  }
  console.log(`${heading}: ${faults.length} ${faults.length === 1 ? "fault" : "faults"}`);
  for (const fault of faults) {
    const line = fault.line ?? document.lineOf(fault.path ?? []);
    const where = fault.path ? `${pathText(fault.path)}: ` : "";
    console.log(`  ${file}:${line}: ${where}${fault.message}`);
  }
}

async function main(files) {
  if (files.length === 0) throw new Error("usage: validate.mjs MANIFEST...");
  const dependencies = loadDependencies();
  const installed = packageVersion(dependencies, "kubernetes-models");
  if (installed !== MODELS_VERSION) {
    throw new Error(`kubernetes-models ${installed} is installed, but Kubernetes ` +
      `${KUBERNETES_RELEASE}'s schemas are those of ${MODELS_VERSION}`);
  }
  const entries = [];
  for (const file of files) entries.push(...(await checkManifest(dependencies, file)));
  checkFields(dependencies, entries);
  entries.forEach(report);
  if (entries.length === 0) throw new Error(`no document in ${files.join(", ")}`);
  return entries.every((entry) => entry.faults.length === 0) ? 0 : 1;
}

main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
}, (error) => {
  console.error(`validate: ${error.message}`);
  process.exitCode = 2;
});
