// The limits of a run through the worker and the fake engine: the engine's own turn and
// budget limits, the instruction's spend over its attempts, its running time without the
// approval waits, and the workspace's spend per day.
#include <signal.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/halt.h"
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

  // A fresh run of one queued instruction on the state file `stored`, under a daily cap of
  // 0.05 with today 2026-12-17, the engine reporting 0.01 for its one turn.
  void start_on_stored_day(const std::string& stored) {
    std::filesystem::remove(workspace + "/output.log");
    std::filesystem::remove(dir.file("record.json"));
    write_file(state_path, stored);
    state = State::load(state_path);
    state.queue = {{1, "task"}};
    limit([](Config& config) { config.daily_cost_usd = 0.05; });
    script({{result_step("success", 1, 0.01)}});
    start();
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
  ASSERT_EQ(state.queue.size(), 1u);
  EXPECT_EQ(state.queue[0].id, 1);
  EXPECT_EQ(state.queue[0].text, "task");
  ASSERT_TRUE(state.queue[0].used);
  EXPECT_EQ(state.queue[0].used->attempts, 0);
  EXPECT_EQ(state.queue[0].used->turns, 2);
  EXPECT_EQ(state.queue[0].used->cost_usd, 0.051);
  EXPECT_EQ(state.current, std::nullopt);
  EXPECT_EQ(state.session_cost_usd, 0.051);
  limit(limits);
  start();
  write_file(dir.file("today"), "2026-12-18\n");
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
  stop();
  // The second run's budget is the new day's; its figure, the session's whole cost, counts
  // less what the session had cost before, on top of what the first day's attempt used.
  EXPECT_EQ(limit_arguments(records()), (std::vector<std::vector<std::string>>{
                                            {"--max-budget-usd=0.05"}, {"--max-budget-usd=0.05"}}));
  EXPECT_EQ(count_logged("[系统] 用量：3 轮，0.0610 美元，用时 "), 1u) << log();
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

// With both keys set, an attempt the day's rest cut short waits for the next day, however
// little the instruction's own limit has left after it; what it used is kept in its queue
// entry, so after a restart it goes on with the rest of its limit and its retries.
TEST_F(WorkerLimitsTest, APutBackInstructionKeepsWhatItUsedAcrossARestart) {
  const auto limits = [](Config& c) {
    c.daily_cost_usd = 0.05;
    c.max_cost_usd = 0.08;
  };
  limit(limits);
  // Resumed runs report the session's whole cost.
  script({{result_step("error_during_execution", 1, 0.01)},
          {result_step("error_max_budget_usd", 2, 0.06)},
          {result_step("error_during_execution", 1, 0.065)},
          {result_step("success", 1, 0.07)}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("今日费用已达上限"); })) << log();
  ASSERT_TRUE(run_until([&] { return status()["state"] == "idle"; }));
  stop();
  // The attempt the day's rest cut short is neither a failure nor a retry.
  EXPECT_EQ(count_logged("[错误] 指令 #1 失败"), 0u) << log();
  EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常"), 1u) << log();
  const json saved = saved_state();
  EXPECT_EQ(saved["current"], nullptr);
  ASSERT_EQ(saved["queue"].size(), 1u) << saved.dump(2);
  json used = saved["queue"][0]["used"];
  EXPECT_TRUE(used["running_ms"].is_number_integer()) << used.dump();
  used.erase("running_ms");
  EXPECT_EQ(used, (json{{"attempts", 1},
                        {"turns", 3},
                        {"cost_usd", 0.06},
                        {"unknown_cost_usd", 0.0},
                        {"unsettled_cost_usd", 0.0}}));

  state = State::load(state_path);
  limit(limits);
  write_file(dir.file("today"), "2026-12-18\n");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
  stop();
  // Each run's budget is the least of the day's rest and the instruction's.
  EXPECT_EQ(limit_arguments(records()),
            (std::vector<std::vector<std::string>>{{"--max-budget-usd=0.05"},
                                                   {"--max-budget-usd=0.04"},
                                                   {"--max-budget-usd=0.02"},
                                                   {"--max-budget-usd=0.015"}}));
  EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常（第 1/5 次）"), 1u) << log();
  EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常（第 2/5 次）"), 1u) << log();
  EXPECT_EQ(count_logged("[系统] 用量：5 轮，0.0700 美元，用时 "), 1u) << log();
  EXPECT_EQ(saved_state()["queue"], json::array());
}

// An attempt that ends without a result may have spent anything up to its budget: the day
// counts the budget, the instruction counts it as unknown and tries again with what its
// known cost leaves. A run in a new session can never tell what it spent.
TEST_F(WorkerLimitsTest, AnAttemptWithoutAResultIsRetriedWithItsCostUnknown) {
  limit([](Config& c) { c.max_cost_usd = 0.05; });
  script({{{{"exit", 3}}}, {result_step("error_max_budget_usd", 4, 0.052)}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("[系统] 用量："); })) << log();
  stop();
  EXPECT_EQ(
      count_logged("[系统] 指令 #1 第 1 次尝试未报告费用，费用未知（至多其预算 0.0500 美元）"), 1u)
      << log();
  EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常（第 1/5 次）"), 1u) << log();
  EXPECT_EQ(count_logged("[错误] 指令 #1 失败：达到费用上限：已花费 0.0520 美元（另有费用未知，"
                         "至多 0.0500 美元），上限 0.0500 美元"),
            1u)
      << log();
  EXPECT_EQ(count_logged("[系统] 用量：4 轮，0.0520 美元（另有费用未知，至多 0.0500 美元），用时 "),
            1u)
      << log();
  EXPECT_EQ(limit_arguments(records()), (std::vector<std::vector<std::string>>{
                                            {"--max-budget-usd=0.05"}, {"--max-budget-usd=0.05"}}));
}

// In a resumed session the next figure is the session's whole cost: less what it had cost
// before, it covers the attempt that reported nothing, whose estimate it replaces in the
// instruction's count and in the day's.
TEST_F(WorkerLimitsTest, TheSessionsNextFigureSettlesAnAttemptWithoutOne) {
  struct Case {
    std::string name;
    std::optional<double> max_cost;
    std::optional<double> daily_cost;
    std::vector<std::vector<std::string>> budgets;
  };
  const Case cases[] = {
      {"max_cost_usd",
       0.05,
       std::nullopt,
       {{"--max-budget-usd=0.05"}, {"--max-budget-usd=0.05"}, {"--max-budget-usd=0.05"}}},
      // One crash does not hold the workspace until midnight.
      {"daily_cost_usd",
       std::nullopt,
       0.05,
       {{"--max-budget-usd=0.05"}, {"--max-budget-usd=0.04"}, {"--max-budget-usd=0.04"}}},
      {"both",
       0.05,
       0.05,
       {{"--max-budget-usd=0.05"}, {"--max-budget-usd=0.04"}, {"--max-budget-usd=0.04"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_path);
    std::filesystem::remove(workspace + "/output.log");
    std::filesystem::remove(dir.file("record.json"));
    state = State{};
    limit([&](Config& config) {
      config.max_cost_usd = c.max_cost;
      config.daily_cost_usd = c.daily_cost;
    });
    // The first instruction starts the session; the second one's first run dies in it.
    script({{result_step("success", 1, 0.01)}, {{{"exit", 3}}}, {result_step("success", 1, 0.03)}});
    queue->push("first");
    queue->push("second");
    start();
    ASSERT_TRUE(run_until([&] { return logged("指令 #2 完成") || logged("指令 #2 失败"); }))
        << log();
    stop();
    EXPECT_TRUE(logged("[系统] 指令 #2 第 1 次尝试未报告费用，费用未知")) << log();
    EXPECT_EQ(count_logged("[错误] 指令 #2 执行异常（第 1/5 次）"), 1u) << log();
    EXPECT_TRUE(logged("[系统] 指令 #2 完成")) << log();
    EXPECT_EQ(count_logged("[系统] 用量：1 轮，0.0200 美元，用时 "), 1u) << log();
    EXPECT_FALSE(logged("今日费用已达上限")) << log();
    EXPECT_EQ(limit_arguments(records()), c.budgets);
    if (c.daily_cost) {
      EXPECT_NEAR(saved_state()["spend_usd"].get<double>(), 0.03, 1e-9) << saved_state().dump(2);
    }
  }
}

// The engine's budget result with the budget not spent (a zero cost) is no limit reached: it
// is a failed attempt, counted and paused for like any other.
TEST_F(WorkerLimitsTest, ABudgetResultWithTheBudgetUnspentIsAFailedAttempt) {
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
  };
  const Case cases[] = {
      {"the day's budget",
       [](Config& c) {
         c.daily_cost_usd = 0.05;
         c.max_cost_usd.reset();
       }},
      {"the instruction's budget",
       [](Config& c) {
         c.daily_cost_usd.reset();
         c.max_cost_usd = 0.05;
       }},
  };
  const std::string unspent =
      "引擎以预算上限结束，但本次只报告了 0.0000 美元的费用（预算 0.0500 美元）";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_path);
    std::filesystem::remove(workspace + "/output.log");
    std::filesystem::remove(dir.file("record.json"));
    state = State{};
    limit(c.configure);
    script(json::array({json::array({result_step("error_max_budget_usd", 0, 0)})}));
    queue->push("task");
    start();
    ASSERT_TRUE(run_until([&] { return logged("指令 #1 失败"); })) << log();
    stop();
    EXPECT_EQ(records().size(), static_cast<std::size_t>(MAX_ATTEMPTS)) << log();
    for (int attempt = 1; attempt < MAX_ATTEMPTS; ++attempt)
      EXPECT_EQ(count_logged("[错误] 指令 #1 执行异常（第 " + std::to_string(attempt) +
                             "/5 次）：" + unspent),
                1u)
          << log();
    EXPECT_EQ(count_logged("[错误] 指令 #1 失败：RuntimeError: " + unspent), 1u) << log();
  }
}

// A later date than the stored day's starts a new day; an earlier one (a clock set back, a
// restart in a zone further west) goes on with the stored day, its pause included, so it
// never gives a second cap.
TEST_F(WorkerLimitsTest, AnEarlierDateGoesOnWithTheStoredDay) {
  struct Case {
    std::string name;
    std::string stored;  // the state file's day
    std::string paused;  // the pause line, empty when the instruction runs at once
    std::vector<std::vector<std::string>> budgets;
    json saved_day;  // spend_date and spend_usd once it is done
  };
  const Case cases[] = {
      {"a day ahead, spent",
       R"({"spend_date": "2026-12-18", "spend_usd": 0.06})",
       "[系统] 今日费用已达上限：已花费 0.0600 美元，上限 0.0500 美元；暂停执行，2026-12-19 00:00 "
       "恢复",
       {{"--max-budget-usd=0.05"}},
       {"2026-12-20", 0.01}},
      {"two days ahead, spent",
       R"({"spend_date": "2026-12-19", "spend_usd": 0.06})",
       "[系统] 今日费用已达上限：已花费 0.0600 美元，上限 0.0500 美元；暂停执行，2026-12-20 00:00 "
       "恢复",
       {{"--max-budget-usd=0.05"}},
       {"2026-12-20", 0.01}},
      {"a day ahead, some left",
       R"({"spend_date": "2026-12-18", "spend_usd": 0.03})",
       "",
       {{"--max-budget-usd=0.02"}},
       {"2026-12-18", 0.04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_on_stored_day(c.stored);
    if (!c.paused.empty()) {
      ASSERT_TRUE(run_until([&] { return logged(c.paused); })) << log();
      EXPECT_FALSE(file_exists(dir.file("record.json")));
      write_file(dir.file("today"), "2026-12-20\n");
    }
    ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
    stop();
    EXPECT_EQ(limit_arguments(records()), c.budgets);
    const json saved = saved_state();
    EXPECT_EQ(saved["spend_date"], c.saved_day[0]);
    EXPECT_NEAR(saved["spend_usd"].get<double>(), c.saved_day[1].get<double>(), 1e-9);
  }
}

// The clock set back across midnight while the workspace waits for the next day keeps the
// pause: the earlier date is no new day.
TEST_F(WorkerLimitsTest, AClockSetBackAcrossMidnightKeepsThePause) {
  limit([](Config& c) { c.daily_cost_usd = 0.05; });
  write_file(dir.file("today"), "2026-12-18\n");
  script({{result_step("success", 1, 0.06)}});
  queue->push("first");
  queue->push("second");
  start();
  ASSERT_TRUE(run_until([&] { return logged("今日费用已达上限"); })) << log();
  write_file(dir.file("today"), "2026-12-17\n");
  // The wait looks at the date again when it shows an instruction accepted meanwhile.
  queue->push("third");
  ASSERT_TRUE(run_until([&] { return status()["queue"].size() == 2; })) << status().dump();
  EXPECT_FALSE(logged("新的一天")) << log();
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(saved_state()["spend_date"], "2026-12-18");
  write_file(dir.file("today"), "2026-12-19\n");
  ASSERT_TRUE(run_until([&] { return logged("指令 #3 完成"); })) << log();
  stop();
  EXPECT_EQ(count_logged("[系统] 新的一天（2026-12-19），恢复执行"), 1u) << log();
}

// A stored day the cap cannot trust is read as today with the whole cap spent, said once,
// and the workspace waits for the next day.
TEST_F(WorkerLimitsTest, AnUntrustedStoredDayIsTakenAsSpentUpToTheCap) {
  struct Case {
    std::string stored;
    std::string cause;
  };
  const Case cases[] = {
      {R"({"spend_date": "yesterday", "spend_usd": 0.01})", "spend_date 不是有效日期：yesterday"},
      {R"({"spend_date": "2026-02-30", "spend_usd": 0.01})", "spend_date 不是有效日期：2026-02-30"},
      {R"({"spend_date": null, "spend_usd": 0})", "spend_date 不是有效日期：null"},
      {R"({"spend_date": "2026-12-20", "spend_usd": 0.01})",
       "spend_date 2026-12-20 晚于今天 2026-12-17"},
      {R"({"spend_date": "2099-01-01", "spend_usd": 0})",
       "spend_date 2099-01-01 晚于今天 2026-12-17"},
      {R"({"spend_usd": 0.01})", "缺少 spend_date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    start_on_stored_day(c.stored);
    const std::string untrusted =
        "[系统] 今日费用记录不可信（" + c.cause + "）：按今日已花费到上限 0.0500 美元计";
    ASSERT_TRUE(run_until([&] { return logged("今日费用已达上限"); })) << log();
    EXPECT_EQ(count_logged(untrusted), 1u) << log();
    EXPECT_TRUE(
        logged("[系统] 今日费用已达上限：已花费 0.0500 美元，上限 0.0500 美元；暂停执行，"
               "2026-12-18 00:00 恢复"))
        << log();
    EXPECT_EQ(saved_state()["spend_date"], "2026-12-17");
    EXPECT_EQ(saved_state()["spend_usd"], 0.05);
    write_file(dir.file("today"), "2026-12-18\n");
    ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
    stop();
    EXPECT_EQ(count_logged(untrusted), 1u) << log();
    EXPECT_EQ(records().size(), 1u);
  }
}

// A finish the state will not save leaves the instruction current and is tried again, without
// another engine run; a disk that stays full halts the daemon with the instruction still
// current.
TEST_F(WorkerLimitsTest, AFinishThatCannotBeSavedIsTriedAgainThenHalts) {
  const std::string retry = "[错误] 无法在 .state.json 记录指令 #1 的结束（";
  for (const bool repaired : {true, false}) {
    SCOPED_TRACE(repaired ? "repaired" : "never repaired");
    std::filesystem::remove_all(state_path);
    std::filesystem::remove(workspace + "/output.log");
    std::filesystem::remove(dir.file("record.json"));
    state = State{};
    make_worker();
    script({{{{"directory_in_place_of", state_path}}, fake::result(1)}});
    queue->push("task");
    start();
    if (repaired) {
      ASSERT_TRUE(run_until([&] { return logged(retry); })) << log();
      std::filesystem::remove(state_path);
      ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
      stop();
      EXPECT_EQ(saved_state()["current"], nullptr);
    } else {
      ASSERT_TRUE(run_until([&] { return loop_ended; })) << log();
      ASSERT_TRUE(loop_failure);
      const std::string halt = error_message<Halt>([&] { std::rethrow_exception(loop_failure); });
      EXPECT_TRUE(halt.starts_with("无法在 .state.json 记录指令 #1 的结束（")) << halt;
      EXPECT_TRUE(halt.ends_with("，已尝试 5 次；该指令在 .state.json 中仍为进行中，已停机"))
          << halt;
      EXPECT_EQ(count_logged(retry), static_cast<std::size_t>(RECORD_TRIES - 1)) << log();
      EXPECT_FALSE(logged("指令 #1 完成")) << log();
      EXPECT_EQ(state.current, (QueueEntry{1, "task"}));
    }
    EXPECT_EQ(records().size(), 1u);
  }
}

}  // namespace

}  // namespace zererir
