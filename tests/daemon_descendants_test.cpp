// What the engine starts does not outlive its run or the daemon: the built daemon with the
// scripted fake engine, whose tool processes leave its process group as the real engine's
// shell commands do.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using nlohmann::ordered_json;

constexpr std::size_t TIMESTAMP_WIDTH = 22;  // "[YYYY-MM-DD HH:MM:SS] "
const std::string GOODBYE = "[系统] 收到中断信号，lumorad 退出";
const std::string HALT = "[系统] 已停机，等待人工处理";

// Gone for good: no process, not even a zombie waiting for its reaper.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Still running: a zombie has ended, whoever reaps it.
bool running(pid_t pid) {
  if (gone(pid)) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// A workspace whose daemon runs the fake engine with the given steps for every start.
class DescendantsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string workspace = dir.file("ws");
  std::unique_ptr<BackgroundProcess> daemon;
  std::vector<pid_t> leftovers;  // killed at the end whatever happens

  void TearDown() override {
    for (const pid_t pid : leftovers)
      if (running(pid)) ::kill(pid, SIGKILL);
  }

  void start(const ordered_json& steps) {
    std::filesystem::create_directory(workspace);
    const std::string config = write_config(
        dir.path(), workspace,
        R"("cli_path": ")" + std::string(FAKE_ENGINE_EXE) + R"(", "debounce_seconds": 0)");
    write_file(dir.file("scenario.json"),
               ordered_json{{"record", dir.file("record.json")}, {"steps", steps}}.dump());
    daemon = std::make_unique<BackgroundProcess>(
        ZERERIR_EXE, std::vector<std::string>{"--config", config},
        std::vector<std::string>{"FAKE_ENGINE_SCENARIO=" + dir.file("scenario.json")});
    ASSERT_TRUE(wait_until([&] { return file_exists(instructions()); })) << daemon->err();
    append_file(instructions(), "work\n---\n");
  }

  std::string instructions() const { return workspace + "/instructions.md"; }

  bool logged(const std::string& entry) const {
    std::istringstream log(read_file(workspace + "/output.log"));
    for (std::string line; std::getline(log, line);)
      if (line.size() > TIMESTAMP_WIDTH && line.substr(TIMESTAMP_WIDTH) == entry) return true;
    return false;
  }
  bool wait_logged(const std::string& entry) {
    return wait_until([&] { return logged(entry); });
  }

  ordered_json record() const {
    const ordered_json all =
        ordered_json::parse(read_file(dir.file("record.json")), nullptr, false);
    return all.is_array() && !all.empty() ? all[0] : ordered_json::object();
  }
  std::vector<pid_t> detached() {
    std::vector<pid_t> pids = record().value("detached", std::vector<pid_t>{});
    leftovers.insert(leftovers.end(), pids.begin(), pids.end());
    return pids;
  }
};

const ordered_json DETACH_SESSION = {{"detach_sleeper", "session"}};
const ordered_json DETACH_GROUP = {{"detach_sleeper", "group"}};
const ordered_json READY = {{"text", "ready"}};
const ordered_json HANG = {{"hang", true}};
const ordered_json DONE = {
    {"result", {{"subtype", "success"}, {"is_error", false}, {"num_turns", 1}}}};

TEST_F(DescendantsTest, WhatARunLeftInASessionOfItsOwnEndsWithTheRun) {
  start({DETACH_SESSION, DETACH_SESSION, DONE});
  ASSERT_TRUE(wait_logged("[系统] 指令 #1 完成（共 1 轮）")) << daemon->err();
  const std::vector<pid_t> pids = detached();
  ASSERT_EQ(pids.size(), 2u);
  // Ended and reaped before the run's end was reported.
  for (const pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(DescendantsTest, AnOrphanIsReapedAsItEndsWhileTheRunGoesOn) {
  start({{{"detach_sleeper", "orphan"}}, READY, HANG});
  ASSERT_TRUE(wait_logged("[回复] ready")) << daemon->err();
  const std::vector<pid_t> pids = detached();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return gone(pids[0]); })) << "left a zombie";
  EXPECT_TRUE(running(record()["pid"].get<pid_t>()));  // the run is still going
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// Every stop ends the engine and everything it started, in its own session or process group
// alike, before the last line is written.
TEST_F(DescendantsTest, EveryStopEndsAllDescendantsBeforeItsLastLine) {
  struct Case {
    const char* name;
    bool halt;  // by a broken instructions file, else by SIGINT
    std::string last_line;
    int exit_status;
  };
  const Case cases[] = {{"interrupt", false, GOODBYE, 0}, {"halt", true, HALT, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::filesystem::remove_all(workspace);
    std::filesystem::remove(dir.file("record.json"));
    start({DETACH_SESSION, DETACH_GROUP, READY, HANG});
    ASSERT_TRUE(wait_logged("[回复] ready")) << daemon->err();
    std::vector<pid_t> pids = detached();
    ASSERT_EQ(pids.size(), 2u);
    pids.push_back(record()["pid"].get<pid_t>());
    for (const pid_t pid : pids) ASSERT_TRUE(running(pid)) << pid;

    if (c.halt)
      write_file(instructions(), read_file(instructions()).substr(0, 1));  // shortened: a halt
    else
      daemon->signal(SIGINT);
    ASSERT_TRUE(wait_logged(c.last_line)) << read_file(workspace + "/output.log");
    for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(gone(pids[i])) << pids[i];
    EXPECT_FALSE(running(pids.back())) << "the engine";
    const ProcessResult result = daemon->wait();
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_TRUE(gone(pids.back())) << "the engine was not reaped";
  }
}

TEST_F(DescendantsTest, TheEngineDiesWithAKilledDaemon) {
  start({READY, HANG});
  ASSERT_TRUE(wait_logged("[回复] ready")) << daemon->err();
  const pid_t engine = record()["pid"].get<pid_t>();
  leftovers.push_back(engine);
  ASSERT_TRUE(running(engine));
  daemon->signal(SIGKILL);
  EXPECT_EQ(daemon->wait().signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !running(engine); })) << "the engine outlived its daemon";
}

}  // namespace
