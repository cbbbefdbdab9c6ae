#include "scripted_endpoint.h"

#include <chrono>
#include <stdexcept>

namespace zererir {

namespace {

// The endpoint may be slow to start on a loaded machine.
constexpr auto START_DEADLINE = std::chrono::minutes(3);

// Writes `scenario` into `directory` and returns the file's path.
std::string scenario_file(const TempDir& directory, const nlohmann::ordered_json& scenario) {
  const std::string path = directory.file("scenario.json");
  write_file(path, scenario.dump());
  return path;
}

std::vector<std::string> arguments(const TempDir& directory, const std::string& scenario_path) {
  return {"--scenario",  scenario_path,         "--record", directory.file("record.jsonl"),
          "--port-file", directory.file("port")};
}

}  // namespace

ScriptedEndpoint::ScriptedEndpoint(const nlohmann::ordered_json& scenario)
    : _scenario_path(scenario_file(_directory, scenario)),
      _process(MODEL_ENDPOINT_EXE, arguments(_directory, _scenario_path)) {
  _wait_for_port();
}

ScriptedEndpoint::ScriptedEndpoint(const ScenarioFile& scenario)
    : _scenario_path(scenario.path),
      _process(MODEL_ENDPOINT_EXE, arguments(_directory, _scenario_path)) {
  _wait_for_port();
}

void ScriptedEndpoint::_wait_for_port() {
  // The port file appears whole (it is renamed into place), so any content is the port.
  const std::string port_file = _directory.file("port");
  if (!wait_until([&] { return !read_file(port_file).empty(); }, START_DEADLINE))
    throw std::runtime_error("the model endpoint did not start: " + _process.err());
  _port = std::stoi(read_file(port_file));
}

std::string ScriptedEndpoint::record_text() const {
  return read_file(_directory.file("record.jsonl"));
}

std::vector<nlohmann::ordered_json> ScriptedEndpoint::records(const std::string& kind) const {
  std::vector<nlohmann::ordered_json> entries;
  for (const std::string& line : lines_of(record_text())) {
    if (line.empty()) continue;
    nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line);
    if (kind.empty() || entry["kind"] == kind) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zererir
