// A Prometheus text exposition as the prometheus_client parser from Debian reads it
// (tests/prometheus/metrics_families.py), for the tests of the metrics file.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support.h"

namespace zererir {

inline const std::string METRICS_PARSER =
    std::string(SOURCE_DIR) + "/tests/prometheus/metrics_families.py";

// Whether Debian's python3 can parse expositions (python3-prometheus-client, scripts/setup.sh).
inline bool metrics_parser_missing() {
  return run_program("/usr/bin/python3", {"-c", "import prometheus_client"}).exit_status != 0;
}

// The families of the exposition in the file at `path`; null when the file is missing or the
// parser refuses it (a test then fails on what it expected).
inline nlohmann::ordered_json metric_families(const std::string& path) {
  if (!file_exists(path)) return nullptr;
  const ProcessResult parsed = run_program("/usr/bin/python3", {METRICS_PARSER, path});
  if (parsed.exit_status != 0) return nullptr;
  return nlohmann::ordered_json::parse(parsed.out);
}

// The value of the first sample of `family` whose labels include `labels`; -1 when none is.
inline double sample_value(const nlohmann::ordered_json& families, const std::string& family,
                           const std::map<std::string, std::string>& labels = {}) {
  if (!families.is_object() || !families.contains(family)) return -1;
  for (const nlohmann::ordered_json& sample : families[family]["samples"]) {
    bool matches = true;
    for (const auto& [name, value] : labels)
      matches = matches && sample["labels"].value(name, "") == value;
    if (matches) return sample["value"].get<double>();
  }
  return -1;
}

}  // namespace zererir
