// Run limits that take real time, through the built daemon with the real engine against the
// scripted model endpoint: a retry after the real retry pause gets only what is left of the
// instruction's budget, and the time limit ends an instruction whose command runs too long
// while time spent waiting for an approval does not count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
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

using e2e::bash_reply;
using e2e::priced;
using e2e::text_reply;
using nlohmann::ordered_json;

const std::string AUTH_KEY = "e2e-limits-slow-key";
// Side requests the engine may make cost a few millionths more than the replies' prices.
constexpr double COST_TOLERANCE = 0.001;
// One minute of instruction_timeout_min in these tests. An engine run takes seconds to start
// and more on a loaded machine, so the minute stays long enough for a short instruction.
constexpr auto TEST_MINUTE = std::chrono::seconds(30);

class LimitsSlowEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  }
};

bool finished(const DaemonWorkspace& ws, int id) {
  const std::string prefix = "指令 #" + std::to_string(id) + " ";
  return ws.count_starting("[系统] " + prefix + "完成") +
             ws.count_starting("[错误] " + prefix + "失败") >
         0;
}

std::size_t retries(const DaemonWorkspace& ws, int id) {
  return ws.count_starting("[错误] 指令 #" + std::to_string(id) + " 执行异常");
}

double budget_of(const std::vector<std::string>& arguments) {
  const std::optional<std::string> value = e2e::option_value(arguments, "--max-budget-usd");
  return value ? std::stod(*value) : -1;
}

TEST_F(LimitsSlowEndToEndTest, ARetryGetsOnlyWhatIsLeftOfTheInstructionsBudget) {
  // The first attempt spends 0.02 dollars on a turn, then its next request is refused: an
  // ordinary failure, retried. The retry's reply is free.
  ScriptedEndpoint endpoint(ordered_json{
      {"replies",
       {priced(e2e::tool_reply("Glob", {{"pattern", "*"}}), 0.02), e2e::refusal("not now")}},
      {"default", text_reply("Listed.")},
      {"usage", e2e::FREE_USAGE}});
  DaemonWorkspace ws(endpoint, AUTH_KEY, {{"max_cost_usd", 0.05}});
  ws.record_engine_runs();
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("List the files.");
  // The usage entry follows the done entry, in a write of its own.
  std::string usage_text;
  ASSERT_TRUE(ws.wait_for([&] {
    const std::vector<std::string> entries = ws.log_entries();
    const auto done = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
      return e.starts_with("[系统] 指令 #1 完成");
    });
    if (done == entries.end() || done + 1 == entries.end()) return false;
    usage_text = done[1];
    return true;
  })) << ws.log()
      << daemon->err();

  EXPECT_EQ(retries(ws, 1), 1u) << ws.log();
  // The instruction spent what its replies were priced at; the retry's reply was free.
  std::smatch usage;
  ASSERT_TRUE(std::regex_match(
      usage_text, usage, std::regex(R"(\[系统\] 用量：(\d+) 轮，(\d+\.\d{4,6}) 美元，用时 …)")))
      << usage_text;
  EXPECT_NEAR(std::stod(usage[2]), 0.02, COST_TOLERANCE) << ws.log();
  const auto runs = ws.engine_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NEAR(budget_of(runs[0]), 0.05, 1e-9) << joined(runs[0]);
  EXPECT_NEAR(budget_of(runs[1]), 0.03, COST_TOLERANCE) << joined(runs[1]);
  EXPECT_LT(budget_of(runs[1]), 0.03 + 1e-9) << joined(runs[1]);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// The command lines of the processes running now, their arguments joined by blanks.
std::vector<std::string> running_commands() {
  std::vector<std::string> commands;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string command = read_file(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    commands.push_back(command);
  }
  return commands;
}

bool runs_command(const std::string& part) {
  const std::vector<std::string> commands = running_commands();
  return std::any_of(commands.begin(), commands.end(), [&](const std::string& command) {
    return command.find(part) != std::string::npos;
  });
}

TEST_F(LimitsSlowEndToEndTest, TheTimeLimitCountsRunningTimeButNotApprovalWaits) {
  // The engine refuses a command that starts with a long sleep, but not one that ends with it.
  const std::string long_command = "echo waiting && sleep 287";
  ScriptedEndpoint endpoint(e2e::replies({
      bash_reply("echo approved > approved.txt"),
      text_reply("approved.txt is there."),
      bash_reply(long_command),
      text_reply("Slept."),
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY, {{"instruction_timeout_min", 1}});
  ws.record_engine_runs();
  auto daemon = ws.start(
      {"ZERERIR_TEST_MINUTE_MS=" + std::to_string(std::chrono::milliseconds(TEST_MINUTE).count())});
  const InterruptAtScopeExit stop_daemon(daemon);

  // An approval left open longer than the limit: the instruction goes on waiting for it.
  ws.append_instruction("make approved.txt");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: echo approved > approved.txt"))
      << ws.log() << daemon->err();
  EXPECT_FALSE(ws.wait_for([&] { return finished(ws, 1); }, TEST_MINUTE * 3 / 2)) << ws.log();
  append_file(ws.instructions(), "@approve 1 always\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  EXPECT_EQ(read_file(ws.file("approved.txt")), "approved\n");

  // Bash is always allowed now, so the long command runs at once, until the limit ends it.
  ws.append_instruction("sleep a long while");
  ASSERT_TRUE(ws.wait_for([&] { return finished(ws, 2); })) << ws.log();
  const std::string failed = "[错误] 指令 #2 失败：达到时间上限：已运行 ";
  ASSERT_EQ(ws.count_starting(failed), 1u) << ws.log();
  const std::vector<std::string> entries = ws.log_entries();
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const std::string& e) { return e.starts_with(failed); });
  EXPECT_TRUE(entry->ends_with(" 秒，上限 1 分钟")) << *entry;
  EXPECT_EQ(retries(ws, 2), 0u) << ws.log();
  EXPECT_EQ(ws.engine_runs().size(), 2u);
  EXPECT_EQ(ws.count_starting("[待审批]"), 1u) << ws.log();
  // The command ended with the engine.
  EXPECT_TRUE(ws.wait_for([&] { return !runs_command("sleep 287"); })) << ws.log();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

}  // namespace
