// The built daemon on a workspace with the scripted fake engine and a notification
// command, for the tests of the notification events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace notify_test {

using nlohmann::ordered_json;

inline constexpr std::size_t TIMESTAMP_WIDTH = 22;  // "[YYYY-MM-DD HH:MM:SS] "
inline const std::string KEY = "sk-zererir-notify-7f3a9c2e";

// Appends each event to "events" in the directory given as its first argument. An approval
// request is held (for at most 5 s) until a file "release" appears there, with the run's
// pid in "holding", so a test can look at the running child.
inline const std::string RECORDER = R"(#!/bin/sh
dir=$1
printf '%s\n' "$2" >> "$dir/events"
case "$2" in *'"event":"approval_requested"'*)
  echo $$ > "$dir/holding"
  i=0
  while [ ! -e "$dir/release" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done;;
esac
)";

inline ordered_json bash(const std::string& command) {
  return {{"tool_name", "Bash"}, {"input", {{"command", command}}}};
}

// A step that asks about all these tool uses at once.
inline ordered_json ask(std::vector<ordered_json> tool_uses) {
  ordered_json step = ordered_json::object();
  step["ask"] = tool_uses;
  return step;
}

inline ordered_json success(int turns) {
  return {{"result",
           {{"subtype", "success"}, {"is_error", false}, {"num_turns", turns}, {"result", "ok"}}}};
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The /proc/PID/stat lines of a process's children other than the fake engine: its
// notification runs, zombies included.
inline std::vector<std::string> notification_children(int pid) {
  const std::string id = std::to_string(pid);
  std::vector<std::string> children;
  std::istringstream list(read_file("/proc/" + id + "/task/" + id + "/children"));
  for (int child; list >> child;) {
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    if (stat.find("(fake_engine)") == std::string::npos) children.push_back(stat);
  }
  return children;
}

// A workspace whose daemon runs the fake engine on `runs` and `command` as notify_command,
// where "@" at the start of a part stands for the fixture's directory ("@/record.sh").
class NotifyWorkspace {
 public:
  // `extra_members`: more configuration members, e.g. R"("approve_timeout_min": 1)".
  NotifyWorkspace(const ordered_json& runs, const std::vector<std::string>& command,
                  const std::string& extra_members = "")
      : workspace_(dir_.file("ws")), records_(dir_.file("records")) {
    std::filesystem::create_directory(workspace_);
    std::filesystem::create_directory(records_);
    write_file(dir_.file("record.sh"), RECORDER);
    ::chmod(dir_.file("record.sh").c_str(), 0755);
    ordered_json notify = ordered_json::array();
    for (const std::string& part : command)
      notify.push_back(part.starts_with("@") ? dir_.path() + part.substr(1) : part);
    config_ = write_config(dir_.path(), workspace_,
                           R"("cli_path": ")" + std::string(FAKE_ENGINE_EXE) +
                               R"(", "debounce_seconds": 0, "auth_key": ")" + KEY +
                               R"(", "notify_command": )" + notify.dump() +
                               (extra_members.empty() ? "" : ", " + extra_members));
    // Owner-only, as a configuration holding auth_key should be: the daemon warns otherwise.
    ::chmod(config_.c_str(), 0600);
    write_file(dir_.file("scenario.json"),
               ordered_json{{"record", dir_.file("engine.json")}, {"runs", runs}}.dump());
  }

  std::unique_ptr<BackgroundProcess> start(std::vector<std::string> environment = {}) const {
    environment.push_back("FAKE_ENGINE_SCENARIO=" + dir_.file("scenario.json"));
    return std::make_unique<BackgroundProcess>(
        ZERERIR_EXE, std::vector<std::string>{"--config", config_}, environment);
  }

  const std::string& root() const { return dir_.path(); }
  std::string file(const std::string& name) const { return workspace_ + "/" + name; }
  std::string record(const std::string& name) const { return records_ + "/" + name; }
  const std::string& workspace() const { return workspace_; }

  std::vector<ordered_json> events() const {
    std::vector<ordered_json> events;
    for (const std::string& line : lines_of(read_file(record("events"))))
      events.push_back(ordered_json::parse(line));
    return events;
  }

  // output.log entries without their timestamps: "[TAG] TEXT".
  std::vector<std::string> entries() const {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(read_file(file("output.log"))))
      lines.push_back(line.size() > TIMESTAMP_WIDTH ? line.substr(TIMESTAMP_WIDTH) : line);
    return lines;
  }
  bool logged(const std::string& entry) const {
    for (const std::string& line : entries())
      if (line == entry) return true;
    return false;
  }
  ordered_json status() const {
    ordered_json document = ordered_json::parse(read_file(file("status.json")), nullptr, false);
    return document.is_discarded() ? ordered_json() : document;
  }

 private:
  TempDir dir_;
  std::string workspace_;
  std::string records_;
  std::string config_;
};

// `event` without its time, which is checked for its form.
inline ordered_json without_time(ordered_json event) {
  EXPECT_EQ(event["time"].get<std::string>().size(), 19u) << event;
  event.erase("time");
  return event;
}

inline const std::vector<std::string> RECORDING = {"@/record.sh", "@/records"};

}  // namespace notify_test
