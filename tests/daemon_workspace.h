// The built daemon on a temporary workspace, with the scripted fake engine or with the real
// engine against the scripted model endpoint, seen through the files a person sees.
//
// - The directory holds the workspace (ws/), a HOME for the engine (home/) and config.json,
//   owner-only as a configuration holding auth_key should be. The configuration names the
//   workspace, a closed endpoint and "test-model"; the constructor's members are added to it
//   or replace those, and use_fake_engine / use_real_engine name the engine.
// - launch() starts the daemon and returns at once; start() also waits until the daemon has
//   created instructions.md and logged so, and throws when it does not.
// - Every wait polls with a generous deadline and, at each poll, samples status.json into
//   status_trail(): the sequence of distinct "state" values it showed, so a test can see
//   idle → working → idle without catching every write by luck of timing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace zererir {

class ScriptedEndpoint;

class DaemonWorkspace {
 public:
  static constexpr const char* CREATED = "[系统] 已创建指令文件并写入说明头";
  static constexpr const char* GOODBYE = "[系统] 收到中断信号，lumorad 退出";
  // A real engine run spends seconds starting up; a loaded machine may take much longer.
  static constexpr std::chrono::milliseconds DEADLINE = std::chrono::minutes(3);

  // A fresh directory and configuration with `members`; no engine is named until
  // use_fake_engine or use_real_engine, so the daemon's default applies.
  explicit DaemonWorkspace(
      const nlohmann::ordered_json& members = nlohmann::ordered_json::object());
  // The same, running the real engine against `endpoint` with `auth_key` (use_real_engine).
  DaemonWorkspace(const ScriptedEndpoint& endpoint, const std::string& auth_key,
                  const nlohmann::ordered_json& members = nlohmann::ordered_json::object());
  DaemonWorkspace(const DaemonWorkspace&) = delete;
  DaemonWorkspace& operator=(const DaemonWorkspace&) = delete;

  // The daemon runs the fake engine on `scenario`; the engine's record of its starts is kept
  // beside the scenario (engine_starts()).
  void use_fake_engine(nlohmann::ordered_json scenario);
  // The daemon runs the real engine (e2e::engine_exe()) against `endpoint` with `auth_key`,
  // with HOME in home/, loopback exempt from any proxy and no inherited ANTHROPIC_* or
  // CLAUDE* variable.
  void use_real_engine(const ScriptedEndpoint& endpoint, const std::string& auth_key);
  // From now on the daemon starts its engine through a script that records the command line
  // and then runs the engine configured so far (cli_path); engine_runs() reads the record.
  void record_engine_runs();
  // The arguments (after the program) of every engine run recorded so far, in order; starts
  // that only ask for the engine's version are left out.
  std::vector<std::vector<std::string>> engine_runs() const;
  // Adds or replaces configuration members and rewrites the file.
  void configure(const nlohmann::ordered_json& members);
  // Moves the configuration file to `path`, which names it from then on.
  void move_config(const std::string& path);
  // The daemon is given `path` for the configuration from then on, which must lead to the
  // file where it is (a link, as on a secret volume).
  void name_config(const std::string& path) { _config = path; }

  const std::string& root() const { return _root.path(); }
  const std::string& workspace() const { return _workspace; }
  const std::string& home() const { return _home; }
  const std::string& config_path() const { return _config; }
  std::string file(const std::string& name) const { return _workspace + "/" + name; }
  std::string instructions() const { return file("instructions.md"); }
  // The entry the daemon logs first at every start.
  std::string start_line() const;

  // Starts the daemon with the engine's environment and `environment` ("NAME=value"), through
  // `wrapper` when given (e.g. {"/usr/bin/prlimit", "--fsize=N"}).
  std::unique_ptr<BackgroundProcess> launch(std::vector<std::string> environment = {},
                                            std::vector<std::string> wrapper = {}) const;
  // Starts the daemon and waits until it has created the instructions file.
  std::unique_ptr<BackgroundProcess> start(std::vector<std::string> environment = {});
  // Runs `zererir --check` on this configuration with HOME in home/ and the engine's
  // environment.
  ProcessResult check() const;

  // Appends one instruction and its commit line.
  void append_instruction(const std::string& text) const;

  std::string log() const { return read_file(file("output.log")); }
  // output.log's entries without timestamps, as "[TAG] TEXT".
  std::vector<std::string> log_entries() const { return zererir::log_entries(log()); }
  std::size_t count_logged(const std::function<bool(const std::string&)>& matches) const;
  std::size_t count_logged(const std::string& entry) const;
  std::size_t count_starting(const std::string& prefix) const;
  bool logged(const std::string& entry) const { return count_logged(entry) > 0; }

  // Waits for `condition`, sampling status.json at every poll.
  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = DEADLINE);
  bool wait_logged(const std::string& entry, std::chrono::milliseconds deadline = DEADLINE);
  // Waits until instruction `id` is logged as done ("[系统] 指令 #ID 完成…"), once.
  bool wait_done(int id, std::chrono::milliseconds deadline = DEADLINE);

  // The JSON documents; null when the file is missing or half-written by another writer.
  nlohmann::ordered_json status() const;
  nlohmann::ordered_json saved_state() const;
  // The fake engine's record: one object per start.
  nlohmann::ordered_json engine_starts() const;

  // Distinct consecutive "state" values seen in status.json so far.
  const std::vector<std::string>& status_trail() const { return _status_trail; }
  void sample_status();

  // Every regular file under the workspace, with its content.
  std::vector<std::pair<std::string, std::string>> workspace_files() const;

 private:
  void _write_config() const;

  TempDir _root;
  std::string _workspace;
  std::string _home;
  std::string _config;
  nlohmann::ordered_json _members;
  std::vector<std::string> _environment;  // the engine's, for the daemon's process
  bool _real_engine = false;
  std::vector<std::string> _status_trail;
};

}  // namespace zererir
