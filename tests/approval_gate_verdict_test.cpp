// The approval gate on its own, without a worker or an engine: a table of permission requests
// and the verdict each gets, told and logged as a person sees it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval_gate.h"
#include "recording_events.h"
#include "test_support.h"

using namespace zererir;

namespace {

using json = nlohmann::ordered_json;

json bash(const std::string& command) { return {{"command", command}}; }

class GateVerdictTest : public ::testing::Test {
 protected:
  TempDir dir;
  asio::io_context io;
  Config config;
  State state;
  RecordingEvents events;
  std::unique_ptr<Output> output;
  std::unique_ptr<ApprovalGate> gate;

  void SetUp() override {
    config.workspace = dir.file("ws");
    std::filesystem::create_directory(config.workspace);
    config.config_path = dir.file("config.json");
    output = std::make_unique<Output>(config.workspace);
  }

  void make_gate() {
    gate = std::make_unique<ApprovalGate>(
        config, state, dir.file("ws/.state.json"), *output, [](std::string_view) {}, events);
    gate->approve_timeout = std::chrono::milliseconds(50);
  }

  // The verdict on one request; `decide` runs once the request waits for a person (the
  // time-out decides when it does nothing). Nothing when no verdict came.
  std::optional<GateVerdict> verdict(const std::string& tool, const json& input,
                                     const engine::PermissionContext& context,
                                     const std::function<void()>& decide) {
    std::optional<GateVerdict> given;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          given = co_await gate->can_use_tool(tool, input, tool + " use", context);
        },
        asio::detached);
    io.restart();
    io.poll();
    if (!given && !events.starting_with("approval requested").empty()) decide();
    io.restart();
    io.run_for(std::chrono::seconds(30));
    return given;
  }
};

TEST_F(GateVerdictTest, EachRequestGetsItsVerdict) {
  struct Case {
    std::string name;
    std::string tool;
    json input;
    std::vector<std::string> handed;  // the rules the attempt gave the engine
    engine::PermissionContext context;
    std::optional<Command> decision;  // answers the approval request, when one is expected
    bool allow;
    std::string message;
    bool timed_out;
    std::vector<std::string> told;
  };
  const engine::PermissionContext plain;
  engine::PermissionContext cautious;
  cautious.decision_reason = "Unusual quoting";
  const Case cases[] = {
      {"a write to a protocol file",
       "Write",
       {{"file_path", "status.json"}, {"content", "x"}},
       {},
       plain,
       std::nullopt,
       false,
       "禁止写入协议文件 status.json，请改用其他方式",
       false,
       {}},
      {"a deny rule",
       "Bash",
       bash("rm -rf build"),
       {},
       plain,
       std::nullopt,
       false,
       "该操作被拒绝规则 Bash(rm:*) 禁止",
       false,
       {}},
      {"an allow rule the engine was not handed",
       "Bash",
       bash("git status"),
       {},
       plain,
       std::nullopt,
       true,
       "",
       false,
       {}},
      {"an allow rule the engine was handed asks a person",
       "Bash",
       bash("git status"),
       {"Bash(git status)"},
       plain,
       ApproveCommand{1, false, "1"},
       true,
       "",
       false,
       {"approval requested #1 Bash", "approval decided #1 allow"}},
      {"the engine's caution asks a person",
       "Bash",
       bash("git status"),
       {},
       cautious,
       DenyCommand{2, "not now", "2"},
       false,
       "not now",
       false,
       {"approval requested #2 Bash", "approval decided #2 deny"}},
      {"no rule: the person denies without a reason",
       "Bash",
       bash("make"),
       {},
       plain,
       DenyCommand{3, "", "3"},
       false,
       "用户拒绝",
       false,
       {"approval requested #3 Bash", "approval decided #3 deny"}},
      {"no decision: the time-out denies and interrupts",
       "Bash",
       bash("make"),
       {},
       plain,
       std::nullopt,
       false,
       "审批超时，已自动拒绝",
       true,
       {"approval requested #4 Bash", "approval timed out #4"}},
  };
  config.deny_rules = {"Bash(rm:*)"};
  config.allow_rules = {"Bash(git status)"};
  make_gate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.told.clear();
    gate->attempt_started(c.handed);
    const std::optional<GateVerdict> given = verdict(c.tool, c.input, c.context, [&] {
      if (c.decision) gate->handle_command(*c.decision);
    });
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->verdict.allow, c.allow);
    EXPECT_EQ(given->verdict.message, c.message);
    EXPECT_EQ(given->timed_out, c.timed_out);
    EXPECT_EQ(given->verdict.interrupt, c.timed_out);
    EXPECT_EQ(events.told, c.told);
  }
  EXPECT_TRUE(state.pending_approvals.empty());
}

// What the engine is handed and how the audit takes a use that ran without asking.
TEST_F(GateVerdictTest, HandedRulesAndTheAuditOfUnaskedUses) {
  config.deny_rules = {"Bash(rm:*)"};
  config.allow_rules = {"Bash(git status)"};
  state.always_allow.push_back("Bash(make)");
  make_gate();
  const std::vector<std::string> allowed = gate->allowed_rules();
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "Bash(git status)"), allowed.end());
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "Bash(make)"), allowed.end());
  const std::vector<std::string> disallowed = gate->disallowed_rules();
  EXPECT_EQ(disallowed.back(), "Bash(rm:*)");
  EXPECT_NE(std::find(disallowed.begin(), disallowed.end(), "Read(/" + config.config_path + ")"),
            disallowed.end());

  gate->attempt_started(allowed);
  struct Case {
    std::string tool;
    json input;
    UnaskedUse use;
    std::string rule;
  };
  const Case cases[] = {
      {"Bash", bash("rm -rf x"), UnaskedUse::refused, "Bash(rm:*)"},
      {"Read", {{"file_path", "a"}}, UnaskedUse::allowed, ""},
      {"Bash", bash("make"), UnaskedUse::allowed, ""},
      {"Bash", bash("curl example.org"), UnaskedUse::unasked, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const UnaskedVerdict verdict = gate->judge_unasked_use(c.tool, c.input);
    EXPECT_EQ(verdict.use, c.use);
    EXPECT_EQ(verdict.rule, c.rule);
  }
}

}  // namespace
