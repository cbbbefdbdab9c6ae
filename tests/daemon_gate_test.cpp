// Approvals decided through instructions.md while the built daemon runs the scripted fake
// engine, which, unlike the real one, can ask about several tool uses before any answer: the
// commands a person appends reach, through the watcher and the worker, the tool use they name.
// What the worker keeps about pending approvals is the gate's own test.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "test_support.h"

using namespace zererir;

namespace {

using fake::bash;
using nlohmann::ordered_json;

TEST(DaemonGateTest, TwoApprovalsPendingAtOnceAreDecidedEachForItsOwnToolUse) {
  DaemonWorkspace ws(ordered_json{{"debounce_seconds", 0}});
  ws.use_fake_engine(
      {{"steps", {fake::ask({bash("echo first"), bash("echo second")}), fake::result(1)}}});
  const auto answers = [&] {
    const ordered_json starts = ws.engine_starts();
    return starts.is_array() ? starts[0]["answers"] : ordered_json::object();
  };

  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("run both");
  ASSERT_TRUE(ws.wait_logged("[待审批] #2 Bash: Bash: echo second")) << ws.log() << daemon->err();
  EXPECT_TRUE(ws.logged("[待审批] #1 Bash: Bash: echo first"));
  // Both are registered once they are shown; a command that came earlier would find nothing.
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["pending_approvals"].size() == 2; }));

  // The second is decided first, by its id in the file: only its tool use is answered.
  append_file(ws.instructions(), "@approve 2\n");
  ASSERT_TRUE(ws.wait_for([&] { return answers().contains("perm_2"); })) << ws.log();
  EXPECT_TRUE(ws.logged("[系统] 审批 #2 已通过"));
  EXPECT_EQ(answers()["perm_2"]["response"]["behavior"], "allow");
  EXPECT_EQ(answers()["perm_2"]["response"]["updatedInput"], bash("echo second")["input"]);
  EXPECT_FALSE(answers().contains("perm_1"));

  // The denial's reason is the rest of its line.
  append_file(ws.instructions(), "@deny 1 not this one\n");
  ASSERT_TRUE(ws.wait_logged("[系统] 指令 #1 完成（共 1 轮）")) << ws.log();
  EXPECT_TRUE(ws.logged("[系统] 审批 #1 已拒绝：not this one"));
  const ordered_json first = answers()["perm_1"]["response"];
  EXPECT_EQ(first["behavior"], "deny");
  EXPECT_EQ(first["message"], "not this one");
  EXPECT_EQ(first["interrupt"], false);
  // Neither command was taken for an instruction.
  EXPECT_EQ(ws.count_starting("[用户] 指令 #"), 1u) << ws.log();

  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace

namespace {

// An "always" the configuration takes back leaves the list at the start, once, and an
// "always" for it approves that one use only while the key names it.
TEST(DaemonGateTest, RevokedAlwaysLeavesTheListAndIsNotKeptAgain) {
  DaemonWorkspace ws(ordered_json{{"debounce_seconds", 0}, {"revoke_always", {"Bash"}}});
  write_file(
      ws.file(".state.json"),
      ordered_json{{"always_allow", {"Read", "Glob", "Grep", "LS", "Bash", "Bash(ls)"}}}.dump());
  ws.use_fake_engine({{"steps", {fake::ask({bash("touch a")}), fake::result(1)}}});
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  EXPECT_TRUE(ws.logged("[系统] 已撤销始终允许：Bash")) << ws.log();
  EXPECT_EQ(ws.saved_state()["always_allow"],
            ordered_json({"Read", "Glob", "Grep", "LS", "Bash(ls)"}));

  ws.append_instruction("touch a");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: touch a")) << ws.log() << daemon->err();
  append_file(ws.instructions(), "@approve 1 always\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  EXPECT_TRUE(ws.logged("[系统] Bash 已列入 revoke_always，仅本次通过，下次仍会询问")) << ws.log();
  EXPECT_EQ(ws.saved_state()["always_allow"],
            ordered_json({"Read", "Glob", "Grep", "LS", "Bash(ls)"}));
  const ordered_json starts = ws.engine_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(e2e::option_value(starts[0]["argv"].get<std::vector<std::string>>(), "--allowedTools"),
            "Read,Glob,Grep,LS,Bash(ls)");

  daemon->signal(SIGINT);
  ASSERT_EQ(daemon->wait().exit_status, 0);
  auto again = ws.start();
  const InterruptAtScopeExit stop_again(again);
  EXPECT_EQ(ws.count_logged("[系统] 已撤销始终允许：Bash"), 1u) << ws.log();
}

}  // namespace
