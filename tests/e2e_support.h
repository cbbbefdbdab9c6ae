// Helpers for tests that run the built daemon with the real engine against the scripted model
// endpoint, and look only at what a person sees: the workspace files and the daemon's output.
//
// Contract:
// - engine_exe() is the engine the tests run: ZERERIR_TEST_ENGINE when that is set and not
//   empty (so one build can test several engine versions), else the one the build names.
//   engine_missing() is true when there is none; such tests call GTEST_SKIP() in their set-up.
// - ModelEndpoint starts tests/fakes/model_endpoint on a free port with a scenario (a JSON
//   document as that program's header describes it) and stops it at destruction. record()
//   returns the request record, one JSON object per request, in order; conversation() only
//   the requests of the engine's main conversation. Credential headers are recorded as
//   "sha256:" + hex digest, which credential_digest() computes for comparison.
// - EngineWorkspace owns a temporary directory holding HOME for the engine (home/), the
//   workspace (ws/) and config.json, whose endpoint, model (MODEL), cli_path (the engine) and
//   auth_key (the `auth_key` argument) are set; extra members are appended verbatim. start()
//   runs the daemon with HOME pointed there, loopback exempt from any proxy and no inherited
//   ANTHROPIC_* or CLAUDE* variable, and waits until it has created instructions.md.
// - Every wait of EngineWorkspace polls with a generous deadline and, at each poll, samples
//   status.json into status_trail(): the sequence of distinct "state" values it showed, so a
//   test can see idle → working → idle without catching every write by luck of timing.
// - log_entries() gives output.log's entries without timestamps, as "[TAG] TEXT"; a text that
//   spans several lines stays one entry.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sha256.h"
#include "test_support.h"

extern char** environ;

namespace e2e {

using nlohmann::ordered_json;

// A real engine run spends seconds starting up; a loaded machine may take much longer.
inline constexpr std::chrono::milliseconds DEADLINE = std::chrono::minutes(3);
inline const std::string MODEL = "scripted-model";

inline std::string engine_exe() {
  const char* chosen = std::getenv("ZERERIR_TEST_ENGINE");
  return chosen != nullptr && *chosen != '\0' ? chosen : ENGINE_EXE;
}

inline bool engine_missing() { return engine_exe().empty(); }

// One reply of the scripted model: a single text block.
inline ordered_json text_reply(const std::string& text) {
  return ordered_json::array({{{"type", "text"}, {"text", text}}});
}

// One reply of the scripted model: a single tool use.
inline ordered_json tool_reply(const std::string& name, const ordered_json& input) {
  return ordered_json::array({{{"type", "tool_use"}, {"name", name}, {"input", input}}});
}

// The recorded form of the Authorization header the engine sends for `auth_key`.
inline std::string credential_digest(const std::string& auth_key) {
  return "sha256:" + sha256_hex("Bearer " + auth_key);
}

// Removes inherited variables that could point the engine at another endpoint or account.
inline void drop_engine_environment() {
  std::vector<std::string> foreign;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE")) foreign.push_back(name);
  }
  for (const auto& name : foreign) ::unsetenv(name.c_str());
}

// The scripted model endpoint as a child process on a free port.
class ModelEndpoint {
 public:
  explicit ModelEndpoint(const ordered_json& scenario)
      : scenario_path_(write_scenario(directory_, scenario)),
        process_(MODEL_ENDPOINT_EXE, {"--scenario", scenario_path_, "--record", record_path(),
                                      "--port-file", directory_.file("port")}) {
    if (!wait_until([&] { return !read_file(directory_.file("port")).empty(); }, DEADLINE))
      throw std::runtime_error("the model endpoint did not start: " + process_.err());
    port_ = std::stoi(read_file(directory_.file("port")));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string record_text() const { return read_file(record_path()); }

  std::vector<ordered_json> record() const {
    std::vector<ordered_json> entries;
    std::istringstream lines(record_text());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) entries.push_back(ordered_json::parse(line));
    return entries;
  }

  std::vector<ordered_json> conversation() const {
    std::vector<ordered_json> entries;
    for (auto& entry : record())
      if (entry["kind"] == "conversation") entries.push_back(std::move(entry));
    return entries;
  }

 private:
  static std::string write_scenario(const TempDir& directory, const ordered_json& scenario) {
    const std::string path = directory.file("scenario.json");
    write_file(path, scenario.dump());
    return path;
  }
  std::string record_path() const { return directory_.file("record.jsonl"); }

  TempDir directory_;
  std::string scenario_path_;
  BackgroundProcess process_;
  int port_ = 0;
};

// A workspace, a HOME for the engine and a configuration for the daemon that names both.
class EngineWorkspace {
 public:
  static constexpr const char* CREATED = "[系统] 已创建指令文件并写入说明头";

  EngineWorkspace(const ModelEndpoint& endpoint, const std::string& auth_key,
                  const std::string& extra_members = "")
      : home_(root_.file("home")), workspace_(root_.file("ws")) {
    std::filesystem::create_directory(home_);
    std::filesystem::create_directory(workspace_);
    ordered_json config = {{"workspace", workspace_},  {"endpoint", endpoint.base_url()},
                           {"model", MODEL},           {"auth_key", auth_key},
                           {"cli_path", engine_exe()}, {"debounce_seconds", 0},
                           {"approve_timeout_min", 30}};
    std::string document = config.dump(2);
    if (!extra_members.empty()) document.insert(document.rfind('}'), ",\n  " + extra_members);
    config_ = root_.file("config.json");
    write_file(config_, document + "\n");
    std::filesystem::permissions(config_, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);  // auth_key
  }

  const std::string& workspace() const { return workspace_; }
  const std::string& home() const { return home_; }
  const std::string& config_path() const { return config_; }
  // Moves the configuration file to `path`, which names it from then on.
  void move_config(const std::string& path) {
    std::filesystem::rename(config_, path);
    config_ = path;
  }
  std::string file(const std::string& name) const { return workspace_ + "/" + name; }
  std::string instructions() const { return file("instructions.md"); }

  // Starts the daemon and waits until it has created the instructions file.
  std::unique_ptr<BackgroundProcess> start() {
    drop_engine_environment();
    auto daemon = std::make_unique<BackgroundProcess>(
        ZERERIR_EXE, std::vector<std::string>{"--config", config_},
        std::vector<std::string>{"HOME=" + home_, "NO_PROXY=127.0.0.1,localhost",
                                 "no_proxy=127.0.0.1,localhost"});
    if (!wait_for([&] { return file_exists(instructions()) && logged(CREATED); }))
      throw std::runtime_error("the daemon did not create instructions.md: " + daemon->err());
    return daemon;
  }

  // Appends one instruction and its commit line.
  void append_instruction(const std::string& text) const {
    append_file(instructions(), text + "\n---\n");
  }

  std::vector<std::string> log_entries() const {
    std::vector<std::string> entries;
    std::istringstream log(read_file(file("output.log")));
    for (std::string line; std::getline(log, line);) {
      if (starts_entry(line))
        entries.push_back(line.substr(TIMESTAMP_WIDTH + 1));
      else if (!entries.empty())
        entries.back() += "\n" + line;
    }
    return entries;
  }

  std::size_t count_logged(const std::function<bool(const std::string&)>& matches) const {
    std::size_t count = 0;
    for (const std::string& entry : log_entries()) count += matches(entry);
    return count;
  }
  std::size_t count_logged(const std::string& entry) const {
    return count_logged([&](const std::string& e) { return e == entry; });
  }
  bool logged(const std::string& entry) const { return count_logged(entry) > 0; }
  std::size_t count_starting(const std::string& prefix) const {
    return count_logged([&](const std::string& e) { return e.starts_with(prefix); });
  }

  // Waits for `condition`, sampling status.json at every poll.
  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = DEADLINE) {
    return wait_until(
        [&] {
          sample_status();
          return condition();
        },
        deadline);
  }
  bool wait_logged(const std::string& entry, std::chrono::milliseconds deadline = DEADLINE) {
    return wait_for([&] { return logged(entry); }, deadline);
  }

  // The JSON documents; null when the file is missing or half-written by another writer.
  ordered_json saved_state() const { return parse_file(file(".state.json")); }
  ordered_json status() const { return parse_file(file("status.json")); }

  // Distinct consecutive "state" values seen in status.json so far.
  const std::vector<std::string>& status_trail() const { return status_trail_; }
  void sample_status() {
    const ordered_json document = status();
    if (!document.is_object() || !document.contains("state")) return;
    const std::string state = document["state"].get<std::string>();
    if (status_trail_.empty() || status_trail_.back() != state) status_trail_.push_back(state);
  }

  // Every regular file under the workspace, with its path.
  std::vector<std::pair<std::string, std::string>> workspace_files() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace_))
      if (entry.is_regular_file()) files.emplace_back(entry.path(), read_file(entry.path()));
    return files;
  }

 private:
  // "[YYYY-MM-DD HH:MM:SS]"
  static constexpr std::size_t TIMESTAMP_WIDTH = 21;

  static bool starts_entry(const std::string& line) {
    if (line.size() < TIMESTAMP_WIDTH + 2 || line[0] != '[' || line[TIMESTAMP_WIDTH - 1] != ']' ||
        line[TIMESTAMP_WIDTH] != ' ')
      return false;
    for (std::size_t i = 1; i < TIMESTAMP_WIDTH - 1; ++i) {
      const char c = line[i];
      const bool separator = i == 5 || i == 8 || i == 11 || i == 14 || i == 17;
      if (separator ? !(c == '-' || c == ' ' || c == ':') : !(c >= '0' && c <= '9')) return false;
    }
    return true;
  }

  static ordered_json parse_file(const std::string& path) {
    ordered_json document = ordered_json::parse(read_file(path), nullptr, false);
    return document.is_discarded() ? ordered_json() : document;
  }

  TempDir root_;
  std::string home_;
  std::string workspace_;
  std::string config_;
  std::vector<std::string> status_trail_;
};

}  // namespace e2e
