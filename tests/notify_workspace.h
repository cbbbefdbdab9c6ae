// The built daemon on a workspace with the scripted fake engine and a notification
// command, for the tests of the notification events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "test_support.h"

namespace zererir {

namespace notify_test {

using nlohmann::ordered_json;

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

using fake::ask;
using fake::bash;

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

// The children of a process that have ended and wait for their reaper.
inline std::vector<std::string> zombie_children(int pid) {
  std::vector<std::string> zombies;
  for (const std::string& stat : notification_children(pid)) {
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) zombies.push_back(stat);
  }
  return zombies;
}

// A workspace whose daemon runs the fake engine on `runs` and `command` as notify_command,
// where "@" at the start of a part stands for the workspace's root directory ("@/record.sh");
// the recorder writes into records/ there.
class NotifyWorkspace : public DaemonWorkspace {
 public:
  // `members`: more configuration members, e.g. {{"approve_timeout_min", 1}}.
  NotifyWorkspace(const ordered_json& runs, const std::vector<std::string>& command,
                  const ordered_json& members = ordered_json::object())
      : DaemonWorkspace(members), _records(root() + "/records") {
    std::filesystem::create_directory(_records);
    write_file(root() + "/record.sh", RECORDER);
    ::chmod((root() + "/record.sh").c_str(), 0755);
    ordered_json notify = ordered_json::array();
    for (const std::string& part : command)
      notify.push_back(part.starts_with("@") ? root() + part.substr(1) : part);
    configure({{"debounce_seconds", 0}, {"auth_key", KEY}, {"notify_command", notify}});
    use_fake_engine({{"runs", runs}});
  }

  std::string record(const std::string& name) const { return _records + "/" + name; }

  std::vector<ordered_json> events() const {
    std::vector<ordered_json> events;
    for (const std::string& line : lines_of(read_file(record("events"))))
      events.push_back(ordered_json::parse(line));
    return events;
  }

 private:
  std::string _records;
};

// `event` without its time, which is checked for its form. An instruction's running time
// depends on the machine's speed: it is checked to be a number of seconds and stands as 0.
inline ordered_json without_time(ordered_json event) {
  EXPECT_EQ(event["time"].get<std::string>().size(), 19u) << event;
  event.erase("time");
  if (event.contains("duration_s")) {
    EXPECT_TRUE(event["duration_s"].is_number() && event["duration_s"] >= 0) << event;
    event["duration_s"] = 0;
  }
  return event;
}

inline const std::vector<std::string> RECORDING = {"@/record.sh", "@/records"};

}  // namespace notify_test

}  // namespace zererir
