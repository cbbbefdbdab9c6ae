// The limits of a run through the worker and the fake engine: the engine's own turn and
// budget limits, the instruction's spend over its attempts, its running time without the
// approval waits, and the workspace's spend per day.
#include <signal.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "worker_fixture.h"

namespace zererir {

namespace {

// A result step as the engine writes it: `subtype`, the error flag of every subtype but
// "success", and the figures.
json result_step(const std::string& subtype, int turns, double cost) {
  return {{"result",
           {{"subtype", subtype},
            {"is_error", subtype != "success"},
            {"num_turns", turns},
            {"session_id", "limits-session"},
            {"total_cost_usd", cost}}}};
}

// The arguments of each engine start that name a limit.
std::vector<std::vector<std::string>> limit_arguments(const json& runs) {
  std::vector<std::vector<std::string>> found;
  for (const json& run : runs) {
    std::vector<std::string> arguments;
    for (const json& argument : run["argv"]) {
      const std::string text = argument.get<std::string>();
      if (text.starts_with("--max-turns") || text.starts_with("--max-budget-usd"))
        arguments.push_back(text);
    }
    found.push_back(arguments);
  }
  return found;
}

class WorkerLimitsTest : public WorkerTest {
 protected:
  // The worker is made again to take the limits in `configure` up.
  void limit(const std::function<void(Config&)>& configure) {
    configure(config);
    make_worker();
    worker->limit_minute = std::chrono::milliseconds(300);
    worker->daily_cap.today_file = dir.file("today");
    write_file(dir.file("today"), "2026-12-17\n");
  }

  std::size_t count_logged(const std::string& text) const {
    const std::vector<std::string> entries = log_entries(log());
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& entry) { return entry.starts_with(text); });
  }
};

struct LimitCase {
  std::string name;
  std::function<void(Config&)> configure;
  json steps;
  std::string failure;  // the failure line
  std::vector<std::string> arguments;
};

class WorkerLimitEndTest : public WorkerLimitsTest,
                           public ::testing::WithParamInterface<LimitCase> {};

// Each limit ends the instruction on its first attempt, for good, naming its figures.
TEST_P(WorkerLimitEndTest, ALimitFailsTheInstructionOnceWithoutRetry) {
  const LimitCase& c = GetParam();
  limit(c.configure);
  // Spelled as an array: braces around the one list would copy the list itself.
  script(json::array({c.steps}));
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 失败"); })) << log();
  stop();
  EXPECT_EQ(count_logged(c.failure), 1u) << log();
  EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常"), 0u) << log();
  EXPECT_EQ(count_logged("[系统] 用量："), 1u) << log();
  EXPECT_EQ(limit_arguments(records()), std::vector<std::vector<std::string>>{c.arguments});
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WorkerLimitEndTest,
    ::testing::Values(
        // At its turn limit the engine counts the turn it did not start.
        LimitCase{"EngineTurnLimit",
                  [](Config& c) { c.max_turns = 2; },
                  json::array({result_step("error_max_turns", 3, 0.01)}),
                  "[错误] 指令 #1 失败：达到轮数上限：已用 2 轮，上限 2 轮",
                  {"--max-turns=2"}},
        LimitCase{"EngineBudget",
                  [](Config& c) { c.max_cost_usd = 0.05; },
                  json::array({result_step("error_max_budget_usd", 4, 0.052)}),
                  "[错误] 指令 #1 失败：达到费用上限：已花费 0.0520 美元，上限 0.0500 美元",
                  {"--max-budget-usd=0.05"}},
        LimitCase{"OrdinaryFailureThatSpentTheBudget",
                  [](Config& c) { c.max_cost_usd = 0.05; },
                  json::array({result_step("error_during_execution", 1, 0.06)}),
                  "[错误] 指令 #1 失败：达到费用上限：已花费 0.0600 美元，上限 0.0500 美元",
                  {"--max-budget-usd=0.05"}},
        LimitCase{"RunWithoutAResultCountsItsBudget",
                  [](Config& c) { c.max_cost_usd = 0.05; },
                  json::array({{{"exit", 3}}}),
                  "[错误] 指令 #1 失败：达到费用上限：已花费 0.0500 美元，上限 0.0500 美元",
                  {"--max-budget-usd=0.05"}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST_F(WorkerLimitsTest, TheRunningTimeNamesTheLimitAndEndsTheEngine) {
  limit([](Config& c) { c.instruction_timeout_min = 1; });
  script({{fake::text("working"), fake::HANG}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 失败"); })) << log();
  const std::vector<std::string> entries = log_entries(log());
  const auto failure = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("[错误] 指令 #1 失败：");
  });
  ASSERT_NE(failure, entries.end());
  EXPECT_TRUE(failure->starts_with("[错误] 指令 #1 失败：达到时间上限：已运行 ")) << *failure;
  EXPECT_TRUE(failure->ends_with(" 秒，上限 1 分钟")) << *failure;
  // The engine was ended, not left to hang: its process is gone.
  const int pid = records()[0]["pid"].get<int>();
  EXPECT_TRUE(run_until([&] { return ::kill(pid, 0) != 0; }));
  stop();
}

// The second attempt gets only what the first left of the instruction's budget.
TEST_F(WorkerLimitsTest, ARetryGetsTheRestOfTheBudget) {
  limit([](Config& c) { c.max_cost_usd = 0.05; });
  // The second run resumes the session and, as the engine does, reports its whole cost.
  script({{result_step("error_during_execution", 1, 0.03)}, {result_step("success", 2, 0.04)}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
  stop();
  EXPECT_EQ(limit_arguments(records()), (std::vector<std::vector<std::string>>{
                                            {"--max-budget-usd=0.05"}, {"--max-budget-usd=0.02"}}));
  EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常（第 1/5 次）"), 1u) << log();
  EXPECT_EQ(count_logged("[系统] 用量：3 轮，0.0400 美元，用时 "), 1u) << log();
}

// An approval left open longer than the whole time limit does not use it up. The limit is
// long enough for the engine's start on a busy machine.
TEST_F(WorkerLimitsTest, TimeWaitingForAnApprovalDoesNotCount) {
  limit([](Config& c) { c.instruction_timeout_min = 1; });
  worker->limit_minute = std::chrono::seconds(5);
  script({{fake::ask({fake::bash("touch x")}), fake::result(1)}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("[待审批] #1"); })) << log();
  // More than the whole limit passes while the approval waits (a timer on the loop, which
  // the loop's waits end at).
  asio::steady_timer waited(io, worker->limit_minute + std::chrono::seconds(1));
  bool limit_passed = false;
  waited.async_wait([&](const asio::error_code&) { limit_passed = true; });
  ASSERT_TRUE(run_until([&] { return limit_passed; }));
  worker->handle_command(ApproveCommand{1, false, "1"});
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成") || logged("指令 #1 失败"); }));
  stop();
  EXPECT_TRUE(logged("指令 #1 完成")) << log();
}

// The day's cap holds the queue until the date changes, across a restart, and fails nothing.
TEST_F(WorkerLimitsTest, TheDailyCapPausesTheQueueUntilTheNextDay) {
  limit([](Config& c) { c.daily_cost_usd = 0.05; });
  // Later runs resume the session and report its whole cost.
  script({{result_step("success", 1, 0.06)},
          {result_step("success", 1, 0.07)},
          {result_step("success", 1, 0.08)}});
  queue->push("first");
  queue->push("second");
  queue->push("third");
  start();
  const std::string paused =
      "[系统] 今日费用已达上限：已花费 0.0600 美元，上限 0.0500 美元；暂停执行，2026-12-18 "
      "00:00 恢复";
  ASSERT_TRUE(run_until([&] { return logged(paused); })) << log();
  ASSERT_TRUE(run_until([&] { return status()["state"] == "idle"; }));
  EXPECT_EQ(status()["queue"], (json{"second", "third"}));
  EXPECT_EQ(saved_state()["spend_date"], "2026-12-17");
  EXPECT_EQ(saved_state()["spend_usd"], 0.06);
  // The first attempt was given at most the day's cap.
  EXPECT_EQ(limit_arguments(records()),
            (std::vector<std::vector<std::string>>{{"--max-budget-usd=0.05"}}));

  // A restart finds the day's spend in the state and pauses again.
  stop();
  state = State::load(state_path);
  limit([](Config&) {});
  start();
  ASSERT_TRUE(run_until([&] { return count_logged(paused) == 2; })) << log();
  EXPECT_EQ(state.queue.size(), 2u);

  write_file(dir.file("today"), "2026-12-18\n");
  ASSERT_TRUE(run_until([&] { return logged("指令 #3 完成"); })) << log();
  stop();
  EXPECT_EQ(count_logged("[系统] 新的一天（2026-12-18），恢复执行"), 1u) << log();
  EXPECT_EQ(count_logged("[错误]"), 0u) << log();
  EXPECT_EQ(saved_state()["spend_date"], "2026-12-18");
}

// An attempt the day's cap cut short is no failure: the instruction waits in the queue, a
// restart included, and goes on the next day.
TEST_F(WorkerLimitsTest, AnAttemptCutByTheDailyCapRunsAgainTheNextDay) {
  const auto limits = [](Config& c) {
    c.daily_cost_usd = 0.05;
    c.max_cost_usd = 1;
  };
  limit(limits);
  script({{result_step("error_max_budget_usd", 2, 0.051)}, {result_step("success", 1, 0.061)}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("今日费用已达上限"); })) << log();
  ASSERT_TRUE(run_until([&] { return status()["state"] == "idle"; }));
  EXPECT_EQ(status()["queue"], json{"task"});
  stop();
  state = State::load(state_path);
  EXPECT_EQ(state.queue, (std::vector<QueueEntry>{{1, "task"}}));
  EXPECT_EQ(state.current, std::nullopt);
  EXPECT_EQ(state.session_cost_usd, 0.051);
  limit(limits);
  start();
  write_file(dir.file("today"), "2026-12-18\n");
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
  stop();
  // The second run's budget is the new day's; its figure, the session's whole cost, counts
  // less what the session had cost before.
  EXPECT_EQ(limit_arguments(records()), (std::vector<std::vector<std::string>>{
                                            {"--max-budget-usd=0.05"}, {"--max-budget-usd=0.05"}}));
  EXPECT_EQ(count_logged("[系统] 用量：1 轮，0.0100 美元，用时 "), 1u) << log();
  EXPECT_DOUBLE_EQ(saved_state()["spend_usd"].get<double>(), 0.01);
  EXPECT_EQ(count_logged("[错误]"), 0u) << log();
}

// From 2.1.277 on the engine reports a resumed run's cost as the session's whole cost; what
// the run itself cost is that less the session's earlier figure, when it is known.
TEST_F(WorkerLimitsTest, AResumedRunCountsItsOwnShareOfTheSessionsCost) {
  struct Case {
    std::string version;
    std::optional<std::string> stored_session;  // a session from before the start
    std::vector<std::string> usages;            // of the two instructions
  };
  const std::string first = "[系统] 用量：1 轮，0.0300 美元，用时 …";
  const Case cases[] = {
      {"2.1.347 (Claude Code)", std::nullopt, {first, "[系统] 用量：1 轮，0.0200 美元，用时 …"}},
      {"2.1.277 (Claude Code)", std::nullopt, {first, "[系统] 用量：1 轮，0.0200 美元，用时 …"}},
      // Before, each run reported its own cost.
      {"2.1.276 (Claude Code)", std::nullopt, {first, "[系统] 用量：1 轮，0.0500 美元，用时 …"}},
      // The session's earlier figure is not known for its first resumed run: all it reports
      // counts, and is the base of the next one.
      {"2.1.347 (Claude Code)",
       "limits-session",
       {first, "[系统] 用量：1 轮，0.0200 美元，用时 …"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.stored_session ? ", stored session" : ""));
    std::filesystem::remove(state_path);
    std::filesystem::remove(workspace + "/output.log");
    std::filesystem::remove(dir.file("record.json"));
    state = State{};
    state.session_id = c.stored_session;
    // An engine file of its own: the daemon keeps each file's version once asked.
    const std::string engine = dir.file("engine-" + std::to_string(&c - cases));
    std::filesystem::copy_file(FAKE_ENGINE_EXE, engine);
    limit([&](Config& config) {
      config.max_cost_usd = 1;
      config.cli_path = engine;
    });
    const json scenario = {{"record", dir.file("record.json")},
                           {"version", c.version},
                           {"runs", json::array({json::array({result_step("success", 1, 0.03)}),
                                                 json::array({result_step("success", 1, 0.05)})})}};
    write_file(dir.file("scenario.json"), scenario.dump());
    ::setenv("FAKE_ENGINE_SCENARIO", dir.file("scenario.json").c_str(), 1);
    queue->push("first");
    queue->push("second");
    start();
    ASSERT_TRUE(run_until([&] { return logged("指令 #2 完成"); })) << log();
    stop();
    std::vector<std::string> usages;
    for (const std::string& entry : log_entries(log()))
      if (entry.starts_with("[系统] 用量：")) usages.push_back(entry);
    EXPECT_EQ(usages, c.usages) << log();
    EXPECT_EQ(count_logged("[系统] 指令 #1 第 1 次尝试未报告费用"), 0u) << log();
  }
}

}  // namespace

}  // namespace zererir
