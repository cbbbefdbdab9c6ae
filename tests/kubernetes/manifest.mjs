// What the Kubernetes checks share: the packages scripts/setup.sh installs into
// .deps/kubernetes from this directory's package-lock.json, and a manifest read the way
// Kubernetes reads it, with the line of every value.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));

// The packages' directory: KUBERNETES_DEPS, or .deps/kubernetes of this checkout.
export function depsDirectory() {
  return resolve(process.env.KUBERNETES_DEPS || join(HERE, "../../.deps/kubernetes"));
}

// The installed packages, refused when they were not installed from this directory's lock:
// a check run on other versions than the lock pins would not be the check CI runs.
export function loadDependencies(deps = depsDirectory()) {
  const wanted = readFileSync(join(HERE, "package-lock.json"), "utf8");
  let installed;
  try {
    installed = readFileSync(join(deps, "installed-package-lock.json"), "utf8");
  } catch {
    throw new Error(`no packages installed in ${deps}: run scripts/setup.sh`);
  }
  if (installed !== wanted) {
    throw new Error(`the packages in ${deps} are not those of tests/kubernetes/package-lock.json:` +
      " run scripts/setup.sh");
  }
  const require = createRequire(join(deps, "package.json"));
  return { deps, yaml: require("yaml"), modules: join(deps, "node_modules") };
}

export function packageVersion(dependencies, name) {
  const file = join(dependencies.modules, name, "package.json");
  return JSON.parse(readFileSync(file, "utf8")).version;
}

// kubectl reads YAML with go-yaml v2 (through sigs.k8s.io/yaml): YAML 1.1 scalars, so 0440 is
// octal and yes/no are booleans, where the yaml package's default, YAML 1.2, would read 0440
// as 440. go-yaml v2 keeps sexagesimal numbers (1:20) and timestamps as strings, so those two
// YAML 1.1 types are left out.
function kubernetesTags(tags) {
  return tags.filter((tag) => tag.format !== "TIME" && !tag.tag.endsWith(":timestamp"));
}

// The documents of FILE: for each, its value (undefined when it did not parse), its YAML
// errors, its first line, and lineOf(path) giving the line of the value at a path of keys and
// indices (or of the nearest enclosing value that exists).
export function readManifest(dependencies, file) {
  const { yaml } = dependencies;
  const lineCounter = new yaml.LineCounter();
  const documents = yaml.parseAllDocuments(readFileSync(file, "utf8"),
    { version: "1.1", customTags: kubernetesTags, lineCounter });
  const line = (offset) => lineCounter.linePos(offset).line;
  return Array.from(documents, (document) => {
    // The parser's messages end with the place and a picture of it: the line says the place.
    const errors = document.errors.map((error) => ({
      line: line(error.pos[0]),
      message: `YAML: ${error.message.split("\n")[0].replace(/ at line \d+, column \d+:$/, "")}`,
    }));
    const start = document.contents?.range?.[0] ?? document.range[0];
    return {
      value: errors.length ? undefined : document.toJS(),
      errors,
      line: line(start),
      lineOf: (path) => lineOfPath(yaml, document.contents, path, line(start), line),
    };
  });
}

function lineOfPath(yaml, node, path, found, line) {
  for (const key of path) {
    if (yaml.isMap(node)) {
      const keyOf = (item) => (yaml.isScalar(item.key) ? item.key.value : item.key);
      const pair = node.items.find((item) => keyOf(item) === key);
      if (!pair) break;
      if (pair.key?.range) found = line(pair.key.range[0]);
      node = pair.value;
    } else if (yaml.isSeq(node) && typeof key === "number" && node.items[key]) {
      node = node.items[key];
      if (node.range) found = line(node.range[0]);
    } else {
      break;
    }
  }
  return found;
}

// A path of keys and indices as kubectl writes it: spec.containers[0].name.
export function pathText(path) {
  return path.map((key, i) => (typeof key === "number" ? `[${key}]` : `${i ? "." : ""}${key}`))
    .join("") || "(the document)";
}

// An instance path of the schema validator (/metadata/labels/app) as a path of keys and
// indices.
export function pointerPath(pointer) {
  return pointer.split("/").slice(1).map((segment) => {
    const key = segment.replaceAll("~1", "/").replaceAll("~0", "~");
    return /^\d+$/.test(key) ? Number(key) : key;
  });
}

// The model module of an apiVersion and kind (kubernetes-models/<group>/<version>/<Kind>.js),
// as a file path: the package maps its export paths to files one to one.
export function modelFile(dependencies, apiVersion, kind) {
  return join(dependencies.modules, "kubernetes-models", apiVersion, `${kind}.js`);
}

export async function importModel(dependencies, apiVersion, kind) {
  return import(pathToFileURL(modelFile(dependencies, apiVersion, kind)).href);
}
