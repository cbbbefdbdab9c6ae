// Run limits through the built daemon with the real engine, offline against the scripted model
// endpoint, whose replies report token usage that the engine prices: the turn and cost limits
// of one instruction end it for good, and the workspace's daily spend cap holds the queue
// across a restart until the date changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "scripted_endpoint.h"
#include "test_support.h"

using namespace zererir;

namespace {

using e2e::priced;
using e2e::text_reply;
using nlohmann::ordered_json;

const std::string AUTH_KEY = "e2e-limits-key";
const std::string GOODBYE = DaemonWorkspace::GOODBYE;
// A tool use the engine runs without asking, so a model that keeps sending it keeps the run
// going turn after turn.
const ordered_json GLOB = e2e::tool_reply("Glob", {{"pattern", "*"}});
// Costs are compared to what the replies were priced at; side requests the engine may make
// cost a few millionths more.
constexpr double COST_TOLERANCE = 0.001;

class LimitsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  }
};

// Entries that report an instruction as failed, of any instruction.
std::size_t failures(const DaemonWorkspace& ws) {
  return ws.count_logged([](const std::string& entry) {
    return entry.starts_with("[错误] 指令 #") && entry.find(" 失败：") != std::string::npos;
  });
}

std::size_t retries(const DaemonWorkspace& ws, int id) {
  return ws.count_starting("[错误] 指令 #" + std::to_string(id) + " 执行异常");
}

// The first sub-match of the first log entry that matches `pattern` whole; none when no entry
// does.
std::optional<std::string> logged_figure(const DaemonWorkspace& ws, const std::regex& pattern) {
  for (const std::string& entry : ws.log_entries()) {
    std::smatch match;
    if (std::regex_match(entry, match, pattern)) return match[1];
  }
  return std::nullopt;
}

// The usage entry that follows an instruction's done or failed entry (in a write of its own,
// so a test waits for it).
struct Usage {
  int turns = -1;
  double cost_usd = -1;
};

std::optional<Usage> usage_after(const DaemonWorkspace& ws, const std::string& finished_prefix) {
  static const std::regex usage_entry(R"(\[系统\] 用量：(\d+) 轮，(\d+\.\d{4,6}) 美元，用时 …)");
  const std::vector<std::string> entries = ws.log_entries();
  const auto finished_entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.starts_with(finished_prefix);
  });
  if (finished_entry == entries.end() || finished_entry + 1 == entries.end()) return std::nullopt;
  std::smatch match;
  if (!std::regex_match(finished_entry[1], match, usage_entry)) return std::nullopt;
  return Usage{std::stoi(match[1]), std::stod(match[2])};
}

// A limit of one instruction that the engine enforces in its run: reached, it ends the
// instruction at its first attempt, for good. Every reply is a priced tool use, so the run
// would go on turn after turn without it.
struct InstructionLimitCase {
  std::string name;
  ordered_json limit;  // the configuration's member
  double price_per_turn;
  // The failure entry, matched whole; its one group is the figure it reports as used.
  std::string failure;
  double reported;
  std::optional<int> turns;  // the usage entry's turns, where the case knows them
  double cost_usd;           // the usage entry's cost
  std::string option;        // the engine's option that carries the limit
  std::string passed;        // its value
  std::size_t requests;      // made to the model
};

class InstructionLimitEndToEndTest : public LimitsEndToEndTest,
                                     public ::testing::WithParamInterface<InstructionLimitCase> {};

TEST_P(InstructionLimitEndToEndTest, EndsTheInstructionWithoutRetry) {
  const InstructionLimitCase& c = GetParam();
  ScriptedEndpoint endpoint(ordered_json{{"replies", ordered_json::array()},
                                         {"default", priced(GLOB, c.price_per_turn)}});
  DaemonWorkspace ws(endpoint, AUTH_KEY, c.limit);
  ws.record_engine_runs();
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("Keep listing the files.");
  const std::string failed = "[错误] 指令 #1 失败：";
  ASSERT_TRUE(ws.wait_for([&] { return usage_after(ws, failed).has_value(); }))
      << ws.log() << daemon->err();

  const std::optional<std::string> reported = logged_figure(ws, std::regex(c.failure));
  ASSERT_TRUE(reported) << ws.log();
  EXPECT_NEAR(std::stod(*reported), c.reported, COST_TOLERANCE) << ws.log();
  const Usage usage = *usage_after(ws, failed);
  if (c.turns) {
    EXPECT_EQ(usage.turns, *c.turns) << ws.log();
  }
  EXPECT_NEAR(usage.cost_usd, c.cost_usd, COST_TOLERANCE) << ws.log();
  // The failure came from the first attempt: a retry would have been logged before it.
  EXPECT_EQ(retries(ws, 1), 0u) << ws.log();
  const auto runs = ws.engine_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(e2e::option_value(runs[0], c.option), c.passed) << joined(runs[0]);
  EXPECT_EQ(endpoint.conversation().size(), c.requests);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, InstructionLimitEndToEndTest,
    ::testing::Values(
        InstructionLimitCase{"TurnLimit",
                             {{"max_turns", 2}},
                             0.01,
                             R"(\[错误\] 指令 #1 失败：达到轮数上限：已用 (\d+) 轮，上限 2 轮)",
                             2,
                             2,
                             0.02,
                             "--max-turns",
                             "2",
                             2},
        // Each turn costs 0.02 dollars: the engine stops after the request that reaches 0.05.
        InstructionLimitCase{
            "CostLimit",
            {{"max_cost_usd", 0.05}},
            0.02,
            R"(\[错误\] 指令 #1 失败：达到费用上限：已花费 (\d+\.\d{4,6}) 美元，上限 0\.0500 美元)",
            0.06,
            std::nullopt,
            0.06,
            "--max-budget-usd",
            "0.05",
            3}),
    [](const ::testing::TestParamInfo<InstructionLimitCase>& info) { return info.param.name; });

// The date the daemon takes for today, replaced whole so that it never reads half of it.
void set_date(const std::string& path, const std::string& date) {
  write_file(path + ".new", date);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

bool queued(const ordered_json& status, const std::vector<std::string>& previews) {
  if (!status.is_object() || status["state"] != "idle" || !status["queue"].is_array()) return false;
  const ordered_json& queue = status["queue"];
  return std::all_of(previews.begin(), previews.end(), [&](const std::string& preview) {
    return std::find(queue.begin(), queue.end(), preview) != queue.end();
  });
}

// The cap is reached by an attempt that the day's budget cut short: that instruction is not
// failed but waits for the next day with the ones queued after it.
TEST_F(LimitsEndToEndTest, TheDailyCapHoldsTheQueueAcrossARestartUntilTheDateChanges) {
  ScriptedEndpoint endpoint(
      ordered_json{{"replies", {priced(text_reply("That was expensive."), 0.06)}},
                   {"default", text_reply("That was free.")},
                   {"usage", e2e::FREE_USAGE}});
  DaemonWorkspace ws(endpoint, AUTH_KEY, {{"daily_cost_usd", 0.05}});
  const std::string today = ws.root() + "/today";
  set_date(today, "2026-12-17");
  const std::vector<std::string> environment = {"ZERERIR_TEST_TODAY_FILE=" + today};
  auto daemon = ws.start(environment);
  const InterruptAtScopeExit stop_daemon(daemon);

  ws.append_instruction("Spend a lot.");
  ws.append_instruction("Second.");
  ws.append_instruction("Third.");
  const std::regex paused(
      R"(\[系统\] 今日费用已达上限：已花费 (\d+\.\d{4,6}) 美元，上限 0\.0500 美元；暂停执行，2026-12-18 00:00 恢复)");
  ASSERT_TRUE(ws.wait_for([&] { return logged_figure(ws, paused).has_value(); }))
      << ws.log() << daemon->err();
  EXPECT_NEAR(std::stod(*logged_figure(ws, paused)), 0.06, COST_TOLERANCE);
  ASSERT_TRUE(ws.wait_for([&] {
    return queued(ws.status(), {"Second.", "Third."});
  })) << ws.status().dump(2);
  EXPECT_EQ(ws.count_starting("[系统] 开始执行指令 #2"), 0u) << ws.log();
  EXPECT_EQ(failures(ws), 0u) << ws.log();
  EXPECT_EQ(endpoint.conversation().size(), 1u);
  const ordered_json spent = ws.saved_state();
  EXPECT_EQ(spent["spend_date"], "2026-12-17") << spent.dump(2);
  ASSERT_TRUE(spent["spend_usd"].is_number()) << spent.dump(2);
  EXPECT_NEAR(spent["spend_usd"].get<double>(), 0.06, COST_TOLERANCE);

  // A restart does not reset the day's spend.
  daemon->signal(SIGINT);
  ProcessResult result = daemon->wait();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::size_t starts = ws.count_starting("[系统] 开始执行指令");
  daemon = ws.start(environment);
  ws.append_instruction("Fourth.");
  ASSERT_TRUE(ws.wait_for([&] {
    return queued(ws.status(), {"Second.", "Third.", "Fourth."});
  })) << ws.log()
      << ws.status().dump(2);
  // Nothing may start today: watched for a while, nothing does.
  EXPECT_FALSE(ws.wait_for(
      [&] {
        return ws.count_starting("[系统] 开始执行指令") > starts ||
               endpoint.conversation().size() > 1;
      },
      std::chrono::seconds(5)))
      << ws.log();
  EXPECT_EQ(failures(ws), 0u) << ws.log();
  EXPECT_EQ(ws.count_starting("[系统] 指令 #1 因"), 0u) << ws.log();

  // The next day everything runs, the instruction cut short included.
  set_date(today, "2026-12-18");
  ASSERT_TRUE(ws.wait_logged("[系统] 新的一天（2026-12-18），恢复执行")) << ws.log();
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(ws.wait_done(id)) << id << "\n" << ws.log();
  EXPECT_EQ(failures(ws), 0u) << ws.log();
  ASSERT_TRUE(ws.wait_for([&] {
    const ordered_json status = ws.status();
    return status["state"] == "idle" && status["queue"].empty();
  }));
  EXPECT_EQ(ws.saved_state()["spend_date"], "2026-12-18");

  daemon->signal(SIGINT);
  result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ws.log_entries().back(), GOODBYE);
}

}  // namespace
