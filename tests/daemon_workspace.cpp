#include "daemon_workspace.h"

#include <filesystem>
#include <stdexcept>

#include "engine_scripts.h"
#include "scripted_endpoint.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

ordered_json parse_file(const std::string& path) {
  ordered_json document = ordered_json::parse(read_file(path), nullptr, false);
  return document.is_discarded() ? ordered_json() : document;
}

}  // namespace

DaemonWorkspace::DaemonWorkspace(const ordered_json& members)
    : workspace_(root_.file("ws")), home_(root_.file("home")), config_(root_.file("config.json")) {
  fs::create_directory(workspace_);
  fs::create_directory(home_);
  members_ = {
      {"workspace", workspace_}, {"endpoint", "http://127.0.0.1:9"}, {"model", "test-model"}};
  configure(members);
}

DaemonWorkspace::DaemonWorkspace(const ScriptedEndpoint& endpoint, const std::string& auth_key,
                                 const ordered_json& members)
    : DaemonWorkspace(members) {
  use_real_engine(endpoint, auth_key);
}

void DaemonWorkspace::use_fake_engine(ordered_json scenario) {
  scenario["record"] = root_.file("engine.json");
  write_file(root_.file("scenario.json"), scenario.dump());
  environment_ = {"FAKE_ENGINE_SCENARIO=" + root_.file("scenario.json")};
  real_engine_ = false;
  configure({{"cli_path", FAKE_ENGINE_EXE}});
}

void DaemonWorkspace::use_real_engine(const ScriptedEndpoint& endpoint,
                                      const std::string& auth_key) {
  environment_ = {"HOME=" + home_, "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"};
  real_engine_ = true;
  // Instructions start at once and approvals wait the usual half hour, unless the
  // constructor's members said otherwise.
  const ordered_json defaults = {{"debounce_seconds", 0}, {"approve_timeout_min", 30}};
  for (const auto& [name, value] : defaults.items())
    if (!members_.contains(name)) members_[name] = value;
  configure({{"endpoint", endpoint.base_url()},
             {"model", e2e::MODEL},
             {"auth_key", auth_key},
             {"cli_path", e2e::engine_exe()}});
}

void DaemonWorkspace::configure(const ordered_json& members) {
  for (const auto& [name, value] : members.items()) members_[name] = value;
  _write_config();
}

void DaemonWorkspace::move_config(const std::string& path) {
  fs::rename(config_, path);
  config_ = path;
}

void DaemonWorkspace::_write_config() const {
  write_file(config_, members_.dump(2) + "\n");
  fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
}

std::string DaemonWorkspace::start_line() const {
  return "[系统] zererir 1.0.0 启动（工作区：" + workspace_ + "）";
}

std::unique_ptr<BackgroundProcess> DaemonWorkspace::launch(std::vector<std::string> environment,
                                                           std::vector<std::string> wrapper) const {
  if (real_engine_) e2e::drop_engine_environment();
  environment.insert(environment.begin(), environment_.begin(), environment_.end());
  wrapper.insert(wrapper.end(), {ZERERIR_EXE, "--config", config_});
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
  if (real_engine_) e2e::drop_engine_environment();
  std::vector<std::string> environment = {"HOME=" + home_};
  environment.insert(environment.end(), environment_.begin(), environment_.end());
  return run_program(ZERERIR_EXE, {"--config", config_, "--check"}, environment);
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
        return condition();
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
  return parse_file(root_.file("engine.json"));
}

void DaemonWorkspace::sample_status() {
  const ordered_json document = status();
  if (!document.is_object() || !document.contains("state")) return;
  const std::string state = document["state"].get<std::string>();
  if (status_trail_.empty() || status_trail_.back() != state) status_trail_.push_back(state);
}

std::vector<std::pair<std::string, std::string>> DaemonWorkspace::workspace_files() const {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(workspace_))
    if (entry.is_regular_file()) files.emplace_back(entry.path(), read_file(entry.path()));
  return files;
}
