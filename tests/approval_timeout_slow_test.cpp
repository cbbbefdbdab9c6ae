// An approval nobody answers, through the built daemon with the scripted fake engine and the
// shortest time-out a configuration allows (one minute, waited in full).
#include <gtest/gtest.h>
#include <signal.h>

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

constexpr auto DEADLINE = std::chrono::minutes(4);  // the minute itself, on a loaded machine
const std::string REQUESTED = "[待审批] #1 Bash: Bash: sleep 1000";
const std::string TIMED_OUT = "[错误] 审批 #1 超时（1 分钟），自动拒绝";
const std::string FAILED = "[错误] 指令 #1 失败：权限审批超时，自动拒绝";
const std::string STALE = "[错误] #1：无效或已处理的审批编号，命令已忽略";
const ordered_json BASH = fake::bash("sleep 1000");

// A workspace whose daemon runs the fake engine on `steps` with a one-minute time-out.
std::unique_ptr<DaemonWorkspace> timeout_workspace(const ordered_json& steps) {
  auto ws = std::make_unique<DaemonWorkspace>(
      ordered_json{{"approve_timeout_min", 1}, {"debounce_seconds", 0}});
  ws->use_fake_engine({{"steps", steps}});
  return ws;
}

bool logged_part(const DaemonWorkspace& ws, const std::string& part) {
  return ws.log().find(part) != std::string::npos;
}

// Two ways the engine meets the interrupting denial, run side by side to wait the minute once.
TEST(ApprovalTimeoutTest, UnansweredApprovalFailsTheInstructionWithoutRetry) {
  struct Case {
    std::string name;
    ordered_json steps;
    // The engine stays after the denial until the test kills it, so the test can see that
    // the time-out itself leaves status.json alone.
    bool lingers;
  };
  const Case cases[] = {
      // Spelled as an array: braces around the one step would copy the step itself under
      // some compilers instead of making a list of it.
      {"the engine ends the run", ordered_json::array({fake::ask({BASH})}), false},
      {"the engine lingers",
       {{{"control",
          {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", BASH["input"]}}}},
        fake::HANG},
       true},
  };
  std::vector<std::unique_ptr<DaemonWorkspace>> workspaces;
  std::unique_ptr<BackgroundProcess> daemons[std::size(cases)];
  std::vector<std::unique_ptr<InterruptAtScopeExit>> stop_daemons;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    workspaces.push_back(timeout_workspace(cases[i].steps));
    daemons[i] = workspaces.back()->launch();
    stop_daemons.push_back(std::make_unique<InterruptAtScopeExit>(daemons[i]));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    DaemonWorkspace& ws = *workspaces[i];
    // Created and logged so: the daemon has written the header and saved its cursor, so an
    // append cannot meet a file still being created.
    ASSERT_TRUE(ws.wait_logged(DaemonWorkspace::CREATED, DEADLINE))
        << cases[i].name << ": " << daemons[i]->err();
    ws.append_instruction("sleep a while");
  }

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    DaemonWorkspace& ws = *workspaces[i];
    BackgroundProcess& daemon = *daemons[i];
    ASSERT_TRUE(wait_until([&] { return ws.logged(REQUESTED); }, DEADLINE))
        << ws.log() << daemon.err();
    ASSERT_TRUE(wait_until([&] { return ws.logged(TIMED_OUT); }, DEADLINE)) << ws.log();
    EXPECT_TRUE(ws.saved_state()["pending_approvals"].empty());

    if (c.lingers) {
      // The time-out wrote no status: the request is still shown, and the run goes on.
      const ordered_json shown = ws.status();
      EXPECT_EQ(shown["state"], "waiting_approval") << shown.dump(2);
      ASSERT_EQ(shown["pending_approvals"].size(), 1u) << shown.dump(2);
      EXPECT_EQ(shown["pending_approvals"][0]["id"], 1);
      EXPECT_FALSE(logged_part(ws, "指令 #1 失败")) << ws.log();
      ASSERT_TRUE(wait_until([&] {
        return ws.engine_starts().is_array() && ws.engine_starts()[0]["answers"].contains("ctl_1");
      }));
      ::kill(ws.engine_starts()[0]["pid"].get<int>(), SIGKILL);
    }

    ASSERT_TRUE(wait_until([&] { return ws.logged(FAILED); }, DEADLINE)) << ws.log();
    ASSERT_TRUE(wait_until([&] { return ws.status()["state"] == "idle"; }, DEADLINE));
    EXPECT_TRUE(ws.status()["pending_approvals"].empty());
    EXPECT_FALSE(logged_part(ws, "重试")) << ws.log();
    const ordered_json starts = ws.engine_starts();
    ASSERT_EQ(starts.size(), 1u) << "the engine was started again";
    const ordered_json verdict = starts[0]["answers"][c.lingers ? "ctl_1" : "perm_1"]["response"];
    EXPECT_EQ(verdict["behavior"], "deny");
    EXPECT_EQ(verdict["message"], "审批超时，已自动拒绝");
    EXPECT_EQ(verdict["interrupt"], true);

    // A command after the time-out finds nothing to decide.
    append_file(ws.instructions(), "@approve 1\n");
    ASSERT_TRUE(wait_until([&] { return ws.logged(STALE); }, DEADLINE)) << ws.log();

    daemon.signal(SIGINT);
    const ProcessResult result = daemon.wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
  }
}

}  // namespace
