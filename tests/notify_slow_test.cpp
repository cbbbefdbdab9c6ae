// Notification events that wait for real time: an approval time-out (one minute), an
// instruction that fails after all its attempts (four 10 s retry pauses), and notification
// runs killed at their 10 s limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "notify_workspace.h"
#include "test_support.h"

using namespace zererir;

namespace {

using namespace notify_test;

constexpr auto DEADLINE = std::chrono::minutes(4);

TEST(NotifySlowTest, TimedOutAndFailedInstructionsEachGiveTheirEvents) {
  // The first run asks and waits out the time-out; every later one fails at once.
  const ordered_json runs = ordered_json::array(
      {ordered_json::array({ask({bash("sleep 1000")})}), ordered_json::array({{{"exit", 1}}})});
  NotifyWorkspace ws(runs, RECORDING, {{"approve_timeout_min", 1}});
  write_file(ws.record("release"), "");  // no run is held
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  const std::string instructions = ws.instructions();
  append_file(instructions, "wait for me\n---\nfail\n---\n");
  const std::string failed_prefix = "[错误] 指令 #2 失败：";
  std::string failure;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& entry : ws.log_entries())
          if (entry.starts_with(failed_prefix)) failure = entry.substr(failed_prefix.size());
        return !failure.empty() && ws.events().size() == 4;
      },
      DEADLINE))
      << ws.log() << daemon->err();
  EXPECT_TRUE(ws.logged("[错误] 审批 #1 超时（1 分钟），自动拒绝"));
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);

  const std::vector<ordered_json> events = ws.events();
  const ordered_json expected[] = {
      {{"event", "approval_requested"},
       {"workspace", ws.workspace()},
       {"id", 1},
       {"tool", "Bash"},
       {"summary", "Bash: sleep 1000"},
       {"timeout_min", 1}},
      {{"event", "approval_timed_out"}, {"workspace", ws.workspace()}, {"id", 1}, {"tool", "Bash"}},
      {{"event", "instruction_finished"},
       {"workspace", ws.workspace()},
       {"id", 1},
       {"outcome", "failed"},
       {"detail", "权限审批超时，自动拒绝"},
       {"preview", "wait for me"},
       {"turns", 0},
       {"cost_usd", 0.0},
       {"duration_s", 0}},
      {{"event", "instruction_finished"},
       {"workspace", ws.workspace()},
       {"id", 2},
       {"outcome", "failed"},
       {"detail", failure},
       {"preview", "fail"},
       {"turns", 0},
       {"cost_usd", 0.0},
       {"duration_s", 0}},
  };
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(without_time(events[i]), expected[i]);
}

// A notification program that never ends changes nothing the daemon does; each of its runs
// is killed at the time limit and standard error says so.
TEST(NotifySlowTest, ARunThatNeverEndsIsKilledAndChangesNothing) {
  NotifyWorkspace ws(
      ordered_json::array({ordered_json::array({ask({bash("ls")}), fake::result(1)})}),
      {"@/forever.sh"});
  write_file(ws.root() + "/forever.sh", "#!/bin/sh\nexec sleep 1000\n");
  ::chmod((ws.root() + "/forever.sh").c_str(), 0755);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  const std::string instructions = ws.instructions();
  append_file(instructions, "list\n---\n");
  ASSERT_TRUE(wait_until([&] { return ws.status()["state"] == "waiting_approval"; }));
  ASSERT_EQ(ws.status()["pending_approvals"].size(), 1u);
  append_file(instructions, "@approve 1\n");
  ASSERT_TRUE(wait_until([&] { return ws.status()["state"] == "idle"; }));
  EXPECT_TRUE(ws.logged("[系统] 指令 #1 完成（共 1 轮）"));

  const std::string program = ws.root() + "/forever.sh";
  const std::vector<std::string> expected = {
      "通知 approval_requested：" + program + " 超过 10 秒仍未结束，已连同其进程组终止",
      "通知 instruction_finished：" + program + " 超过 10 秒仍未结束，已连同其进程组终止"};
  ASSERT_TRUE(wait_until([&] { return lines_of(daemon->err()).size() == 2; }, DEADLINE))
      << daemon->err();
  EXPECT_EQ(lines_of(daemon->err()), expected);
  EXPECT_TRUE(notification_children(daemon->pid()).empty());
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(lines_of(result.err), expected);
}

}  // namespace
