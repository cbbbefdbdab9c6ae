// The scripted model endpoint (tests/fakes/model_endpoint.cpp) as a child process on a free
// port, with the record of the requests it answered.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace zererir {

class ScriptedEndpoint {
 public:
  // A scenario kept in a file, e.g. one of tests/fakes/scenarios.
  struct ScenarioFile {
    std::string path;
  };

  // Starts the endpoint on `scenario` and waits until it listens; throws when it does not.
  explicit ScriptedEndpoint(const nlohmann::ordered_json& scenario);
  explicit ScriptedEndpoint(const ScenarioFile& scenario);
  // The process is killed at destruction (BackgroundProcess).

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  // The request record as written: one JSON object per line. Credential headers are recorded
  // as "sha256:" + hex digest (e2e::credential_digest).
  std::string record_text() const;
  // The recorded requests in order, those of `kind` only when it is given.
  std::vector<nlohmann::ordered_json> records(const std::string& kind = "") const;
  // The requests of the engine's main conversation.
  std::vector<nlohmann::ordered_json> conversation() const { return records("conversation"); }

 private:
  // Waits until the endpoint has written its port file, and reads the port.
  void _wait_for_port();

  TempDir _directory;  // declared first: the scenario, the record and the port file live here
  std::string _scenario_path;
  BackgroundProcess _process;
  int _port = 0;
};

}  // namespace zererir
