#include "daemon_workspace.h"

#include <filesystem>
#include <stdexcept>

#include "engine_scripts.h"
#include "scripted_endpoint.h"

namespace zererir {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

ordered_json parse_file(const std::string& path) {
  ordered_json document = ordered_json::parse(read_file(path), nullptr, false);
  return document.is_discarded() ? ordered_json() : document;
}

}  // namespace

DaemonWorkspace::DaemonWorkspace(const ordered_json& members)
    : _workspace(_root.file("ws")), _home(_root.file("home")), _config(_root.file("config.json")) {
  fs::create_directory(_workspace);
  fs::create_directory(_home);
  _members = {
      {"workspace", _workspace}, {"endpoint", "http://127.0.0.1:9"}, {"model", "test-model"}};
  configure(members);
}

DaemonWorkspace::DaemonWorkspace(const ScriptedEndpoint& endpoint, const std::string& auth_key,
                                 const ordered_json& members)
    : DaemonWorkspace(members) {
  use_real_engine(endpoint, auth_key);
}

void DaemonWorkspace::use_fake_engine(ordered_json scenario) {
  scenario["record"] = _root.file("engine.json");
  write_file(_root.file("scenario.json"), scenario.dump());
  _environment = {"FAKE_ENGINE_SCENARIO=" + _root.file("scenario.json")};
  _real_engine = false;
  configure({{"cli_path", FAKE_ENGINE_EXE}});
}

void DaemonWorkspace::use_real_engine(const ScriptedEndpoint& endpoint,
                                      const std::string& auth_key) {
  _environment = {"HOME=" + _home, "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"};
  _real_engine = true;
  // Instructions start at once and approvals wait the usual half hour, unless the
  // constructor's members said otherwise.
  const ordered_json defaults = {{"debounce_seconds", 0}, {"approve_timeout_min", 30}};
  for (const auto& [name, value] : defaults.items())
    if (!_members.contains(name)) _members[name] = value;
  configure({{"endpoint", endpoint.base_url()},
             {"model", e2e::MODEL},
             {"auth_key", auth_key},
             {"cli_path", e2e::engine_exe()}});
}

void DaemonWorkspace::record_engine_runs() {
  // One line per start, its arguments each ended by a NUL byte: the daemon passes none that
  // holds a line break (the prompt goes to standard input).
  const std::string script = _root.file("engine-recorder.sh");
  const std::string record = _root.file("engine-runs");
  write_file(script, "#!/bin/sh\n{ printf '%s\\0' \"$@\"; printf '\\n'; } >> '" + record +
                         "'\nexec '" + _members.at("cli_path").get<std::string>() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  configure({{"cli_path", script}});
}

std::vector<std::vector<std::string>> DaemonWorkspace::engine_runs() const {
  std::vector<std::vector<std::string>> runs;
  for (const std::string& line : lines_of(read_file(_root.file("engine-runs")))) {
    std::vector<std::string> arguments;
    for (std::size_t start = 0, end; (end = line.find('\0', start)) != std::string::npos;
         start = end + 1)
      arguments.push_back(line.substr(start, end - start));
    if (arguments != std::vector<std::string>{"--version"}) runs.push_back(std::move(arguments));
  }
  return runs;
}

void DaemonWorkspace::configure(const ordered_json& members) {
  for (const auto& [name, value] : members.items()) _members[name] = value;
  _write_config();
}

void DaemonWorkspace::move_config(const std::string& path) {
  fs::rename(_config, path);
  _config = path;
}

void DaemonWorkspace::_write_config() const {
  write_file(_config, _members.dump(2) + "\n");
  fs::permissions(_config, fs::perms::owner_read | fs::perms::owner_write);
}

std::string DaemonWorkspace::start_line() const {
  return "[系统] zererir 1.0.0 启动（工作区：" + _workspace + "）";
}

std::unique_ptr<BackgroundProcess> DaemonWorkspace::launch(std::vector<std::string> environment,
                                                           std::vector<std::string> wrapper) const {
  if (_real_engine) e2e::drop_engine_environment();
  environment.insert(environment.begin(), _environment.begin(), _environment.end());
  wrapper.insert(wrapper.end(), {ZERERIR_EXE, "--config", _config});
  const std::string program = wrapper.front();
  wrapper.erase(wrapper.begin());
  return std::make_unique<BackgroundProcess>(program, wrapper, environment);
}

std::unique_ptr<BackgroundProcess> DaemonWorkspace::start(std::vector<std::string> environment) {
  auto daemon = launch(std::move(environment));
  if (!wait_for([&] { return file_exists(instructions()) && logged(CREATED); }))
    throw std::runtime_error("the daemon did not create instructions.md: " + daemon->err());
  return daemon;
}

ProcessResult DaemonWorkspace::check() const {
  if (_real_engine) e2e::drop_engine_environment();
  std::vector<std::string> environment = {"HOME=" + _home};
  environment.insert(environment.end(), _environment.begin(), _environment.end());
  return run_program(ZERERIR_EXE, {"--config", _config, "--check"}, environment);
}

void DaemonWorkspace::append_instruction(const std::string& text) const {
  append_file(instructions(), text + "\n---\n");
}

std::size_t DaemonWorkspace::count_logged(
    const std::function<bool(const std::string&)>& matches) const {
  std::size_t count = 0;
  for (const std::string& entry : log_entries()) count += matches(entry);
  return count;
}

std::size_t DaemonWorkspace::count_logged(const std::string& entry) const {
  return count_logged([&](const std::string& e) { return e == entry; });
}

std::size_t DaemonWorkspace::count_starting(const std::string& prefix) const {
  return count_logged([&](const std::string& e) { return e.starts_with(prefix); });
}

bool DaemonWorkspace::wait_for(const std::function<bool()>& condition,
                               std::chrono::milliseconds deadline) {
  return wait_until(
      [&] {
        sample_status();
        const bool met = condition();
        // A condition that read the status itself may have seen a state the sample before it
        // missed; the trail gets it too.
        if (met) sample_status();
        return met;
      },
      deadline);
}

bool DaemonWorkspace::wait_logged(const std::string& entry, std::chrono::milliseconds deadline) {
  return wait_for([&] { return logged(entry); }, deadline);
}

bool DaemonWorkspace::wait_done(int id, std::chrono::milliseconds deadline) {
  const std::string done = "[系统] 指令 #" + std::to_string(id) + " 完成";
  return wait_for([&] { return count_starting(done) == 1; }, deadline);
}

ordered_json DaemonWorkspace::status() const { return parse_file(file("status.json")); }
ordered_json DaemonWorkspace::saved_state() const { return parse_file(file(".state.json")); }
ordered_json DaemonWorkspace::engine_starts() const {
  return parse_file(_root.file("engine.json"));
}

void DaemonWorkspace::sample_status() {
  const ordered_json document = status();
  if (!document.is_object() || !document.contains("state")) return;
  const std::string state = document["state"].get<std::string>();
  if (_status_trail.empty() || _status_trail.back() != state) _status_trail.push_back(state);
}

std::vector<std::pair<std::string, std::string>> DaemonWorkspace::workspace_files() const {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(_workspace))
    if (entry.is_regular_file()) files.emplace_back(entry.path(), read_file(entry.path()));
  return files;
}

}  // namespace zererir
