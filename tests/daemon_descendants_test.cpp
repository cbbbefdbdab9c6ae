// What the engine starts does not outlive its run or the daemon: the built daemon with the
// scripted fake engine, whose tool processes leave its process group as the real engine's
// shell commands do.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "test_support.h"

using namespace zererir;

namespace {

using nlohmann::ordered_json;

const std::string GOODBYE = DaemonWorkspace::GOODBYE;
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
  std::unique_ptr<DaemonWorkspace> ws;
  std::unique_ptr<BackgroundProcess> daemon;
  std::vector<pid_t> leftovers;  // killed at the end whatever happens

  void TearDown() override {
    for (const pid_t pid : leftovers)
      if (running(pid)) ::kill(pid, SIGKILL);
  }

  // Starts the daemon on a fresh workspace and gives it one instruction.
  void start(const ordered_json& steps) {
    daemon.reset();
    ws = std::make_unique<DaemonWorkspace>(ordered_json{{"debounce_seconds", 0}});
    ws->use_fake_engine({{"steps", steps}});
    daemon = ws->start();
    ws->append_instruction("work");
  }

  ordered_json record() const {
    const ordered_json all = ws->engine_starts();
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
const ordered_json READY = fake::text("ready");
const ordered_json HANG = fake::HANG;
const ordered_json DONE = fake::result(1);

TEST_F(DescendantsTest, WhatARunLeftInASessionOfItsOwnEndsWithTheRun) {
  start({DETACH_SESSION, DETACH_SESSION, DONE});
  ASSERT_TRUE(ws->wait_logged("[系统] 指令 #1 完成（共 1 轮）")) << daemon->err();
  const std::vector<pid_t> pids = detached();
  ASSERT_EQ(pids.size(), 2u);
  // Ended and reaped before the run's end was reported.
  for (const pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// Ending what a run left behind waits on the event loop: while a leftover outlasts its
// SIGTERM, the watcher goes on polling, and an instruction appended then is taken before the
// run's end is reported (which waits for the leftover to be gone).
TEST_F(DescendantsTest, TheWatcherGoesOnWhileALeftoverOutlastsItsTerminate) {
  daemon.reset();
  ws = std::make_unique<DaemonWorkspace>(ordered_json{{"debounce_seconds", 0}});
  const std::string term_notes = ws->root() + "/term-notes";
  const ordered_json outlasting = {{"detach_sleeper", "session"}, {"note_term", term_notes}};
  ws->use_fake_engine({{"runs", ordered_json::array({ordered_json::array({outlasting, DONE}),
                                                     ordered_json::array({DONE})})}});
  daemon = ws->start();
  ws->append_instruction("work");
  ASSERT_TRUE(ws->wait_for([&] { return !read_file(term_notes).empty(); }))
      << ws->log() << daemon->err();
  const std::vector<pid_t> pids = detached();
  ASSERT_EQ(pids.size(), 1u);

  ws->append_instruction("meanwhile");
  const auto accepted = [](const std::string& entry) {
    return entry.starts_with("[用户] 指令 #2 已受理");
  };
  ASSERT_TRUE(ws->wait_for([&] { return ws->count_logged(accepted) > 0; })) << ws->log();
  ASSERT_TRUE(ws->wait_done(2)) << ws->log();
  const std::vector<std::string> entries = ws->log_entries();
  const auto first_done = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.starts_with("[系统] 指令 #1 完成");
  });
  EXPECT_LT(std::find_if(entries.begin(), entries.end(), accepted), first_done) << ws->log();
  EXPECT_TRUE(gone(pids[0]));
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(DescendantsTest, AnOrphanIsReapedAsItEndsWhileTheRunGoesOn) {
  start({{{"detach_sleeper", "orphan"}}, READY, HANG});
  ASSERT_TRUE(ws->wait_logged("[回复] ready")) << daemon->err();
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
    start({DETACH_SESSION, DETACH_GROUP, READY, HANG});
    ASSERT_TRUE(ws->wait_logged("[回复] ready")) << daemon->err();
    std::vector<pid_t> pids = detached();
    ASSERT_EQ(pids.size(), 2u);
    pids.push_back(record()["pid"].get<pid_t>());
    for (const pid_t pid : pids) ASSERT_TRUE(running(pid)) << pid;

    if (c.halt)  // shortened at once, never seen empty: a halt
      ASSERT_EQ(::truncate(ws->instructions().c_str(), 1), 0);
    else
      daemon->signal(SIGINT);
    ASSERT_TRUE(ws->wait_logged(c.last_line)) << ws->log();
    for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(gone(pids[i])) << pids[i];
    EXPECT_FALSE(running(pids.back())) << "the engine";
    const ProcessResult result = daemon->wait();
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_TRUE(gone(pids.back())) << "the engine was not reaped";
  }
}

TEST_F(DescendantsTest, TheEngineDiesWithAKilledDaemon) {
  start({READY, HANG});
  ASSERT_TRUE(ws->wait_logged("[回复] ready")) << daemon->err();
  const pid_t engine = record()["pid"].get<pid_t>();
  leftovers.push_back(engine);
  ASSERT_TRUE(running(engine));
  daemon->signal(SIGKILL);
  EXPECT_EQ(daemon->wait().signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !running(engine); })) << "the engine outlived its daemon";
}

}  // namespace
