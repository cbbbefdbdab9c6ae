// The metrics file through the built daemon and the fake engine, read after each step with the
// prometheus_client parser (tests/prometheus/metrics_families.py) and linted by promtool: an
// instruction with an approval and a denial, one that fails, and the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "metric_families.h"
#include "test_support.h"

using namespace zererir;

namespace {

using fake::bash;
using nlohmann::ordered_json;

// Holds the path of the metrics file and the polling that the test's steps share. The file is
// written by another process, so a value is waited for before the rest of the same reading is
// checked.
class DaemonMetricsTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without these tools
  // reports the test as skipped and not as failed.
  void SetUp() override {
    if (!file_exists("/usr/bin/promtool") || metrics_parser_missing())
      GTEST_SKIP() << "promtool or python3-prometheus-client missing (scripts/setup.sh)";
  }

  // Waits until the file's families satisfy `condition`, and returns them.
  ordered_json wait_for_metrics(DaemonWorkspace& ws,
                                const std::function<bool(const ordered_json&)>& condition) {
    // Declared outside the lambda so that the last reading outlives the wait. It is what the
    // caller gets, even when the condition was never met.
    ordered_json families;
    const bool reached = ws.wait_for([&] {
      families = metric_families(_file);
      // A reading that is not an object counts as not there yet, so a condition can look up
      // families without checking for that itself.
      return families.is_object() && condition(families);
    });
    // ASSERT_TRUE would not compile here, as it returns without a value. The failure is recorded,
    // and the caller goes on with the last reading.
    EXPECT_TRUE(reached) << read_file(_file) << ws.log();
    return families;
  }

  TempDir _directory;  // the collector's directory, outside the workspace
  // Members are initialised in the order they are declared, so this must stay below _directory,
  // whose path it uses.
  const std::string _file = _directory.file("zererir.prom");
};

TEST_F(DaemonMetricsTest, FollowsApprovalsDenialsFailuresAndTheStop) {
  DaemonWorkspace ws(
      ordered_json{{"debounce_seconds", 0}, {"metrics_file", _file}, {"max_turns", 1}});
  // The first run makes two requests, to be allowed and then denied, and costs 0.25. The second
  // ends in error_max_turns, reporting 2 turns against the configured limit of 1.
  ws.use_fake_engine({{"runs",
                       {{fake::ask({bash("touch a")}), fake::ask({bash("rm -rf b")}),
                         fake::result(1, "sess-metrics", false, 0.25)},
                        {{{"result",
                           {{"subtype", "error_max_turns"},
                            {"is_error", true},
                            {"num_turns", 2},
                            {"session_id", "sess-metrics"},
                            // The resumed run reports the session's whole cost, 0.5 of it its own.
                            {"total_cost_usd", 0.75}}}}}}}});
  auto daemon = ws.start({"ZERERIR_INSTANCE=alpha"});
  const InterruptAtScopeExit stop_daemon(daemon);
  const std::map<std::string, std::string> alpha = {{"workspace", "alpha"}};

  // At the start: every family with its HELP and TYPE, the instance as the workspace label.
  ordered_json m = wait_for_metrics(ws, [&](const ordered_json& f) {
    // A poll time above zero shows that the watcher has polled and that the file was written
    // since. It is looked up by the instance's label, so a missing or different label would not
    // satisfy it.
    return sample_value(f, "zererir_last_poll_timestamp_seconds", alpha) > 0;
  });
  struct Family {
    std::string name;
    std::string type;
  };
  const Family families[] = {
      {"zererir_instructions_accepted", "counter"},
      {"zererir_instructions_finished", "counter"},
      {"zererir_attempts", "counter"},
      {"zererir_retries", "counter"},
      {"zererir_approvals_requested", "counter"},
      {"zererir_approvals_decided", "counter"},
      {"zererir_approvals_waiting", "gauge"},
      {"zererir_approval_oldest_wait_seconds", "gauge"},
      {"zererir_queue_length", "gauge"},
      {"zererir_worker_state", "gauge"},
      {"zererir_engine_turns", "counter"},
      {"zererir_engine_cost_usd", "counter"},
      {"zererir_engine_run_seconds", "counter"},
      {"zererir_unasked_tool_uses", "counter"},
      {"zererir_last_poll_timestamp_seconds", "gauge"},
      {"zererir_start_time_seconds", "gauge"},
      {"zererir_build_info", "gauge"},
  };
  // The equal count, together with the lookup of each name below, means that no family is missing
  // and none is extra.
  ASSERT_EQ(m.size(), std::size(families)) << m.dump(1);
  for (const Family& family : families) {
    // This has to come before the lookups: m is not const, so indexing it with an absent name
    // would insert a null instead of failing.
    ASSERT_TRUE(m.contains(family.name)) << family.name;
    EXPECT_EQ(m[family.name]["type"], family.type) << family.name;
    EXPECT_FALSE(m[family.name]["help"].get<std::string>().empty()) << family.name;
    for (const ordered_json& sample : m[family.name]["samples"])
      EXPECT_EQ(sample["labels"]["workspace"], "alpha") << family.name;
  }
  // The state is spread over one sample per state, with 1 on the current one.
  EXPECT_EQ(sample_value(m, "zererir_worker_state", {{"state", "idle"}}), 1);
  EXPECT_EQ(sample_value(m, "zererir_instructions_accepted"), 0);
  EXPECT_EQ(sample_value(m, "zererir_build_info", {{"version", "1.0.0"}}), 1);
  struct stat info {};
  ASSERT_EQ(::stat(_file.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
  // exactly 0644, which lets a collector under another account read the file.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // The path is passed as the shell's $0 and quoted there, so no character in it is taken as shell
  // syntax. promtool reads the metrics from standard input.
  const ProcessResult file_lint =
      run_program("/bin/sh", {"-c", "/usr/bin/promtool check metrics < \"$0\"", _file});
  EXPECT_EQ(file_lint.exit_status, 0) << file_lint.out << file_lint.err;

  // The first request waits: counted, its age shown, the worker waiting.
  ws.append_instruction("touch and remove");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: touch a")) << ws.log() << daemon->err();
  // The log entry may appear before the metrics file is rewritten, hence the wait. Both conditions
  // are met by one reading, and the checks below use that same reading.
  m = wait_for_metrics(ws, [](const ordered_json& f) {
    return sample_value(f, "zererir_approvals_requested") == 1 &&
           sample_value(f, "zererir_worker_state", {{"state", "waiting_approval"}}) == 1;
  });
  EXPECT_EQ(sample_value(m, "zererir_instructions_accepted"), 1);
  EXPECT_EQ(sample_value(m, "zererir_approvals_waiting"), 1);
  EXPECT_GE(sample_value(m, "zererir_approval_oldest_wait_seconds"), 0);
  EXPECT_EQ(sample_value(m, "zererir_attempts"), 1);
  // The instruction being run is no longer counted as queued.
  EXPECT_EQ(sample_value(m, "zererir_queue_length"), 0);

  append_file(ws.instructions(), "@approve 1\n");
  ASSERT_TRUE(ws.wait_logged("[待审批] #2 Bash: Bash: rm -rf b")) << ws.log();
  m = wait_for_metrics(ws, [](const ordered_json& f) {
    return sample_value(f, "zererir_approvals_requested") == 2;
  });
  EXPECT_EQ(sample_value(m, "zererir_approvals_decided", {{"decision", "allow"}}), 1);
  // The number of requests has grown to 2, but the first has been decided, so only one waits.
  EXPECT_EQ(sample_value(m, "zererir_approvals_waiting"), 1);

  append_file(ws.instructions(), "@deny 2 not that\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  m = wait_for_metrics(ws, [](const ordered_json& f) {
    return sample_value(f, "zererir_instructions_finished", {{"outcome", "done"}}) == 1 &&
           sample_value(f, "zererir_worker_state", {{"state", "idle"}}) == 1;
  });
  EXPECT_EQ(sample_value(m, "zererir_approvals_decided", {{"decision", "deny"}}), 1);
  // A plain "@approve 1" counts as "allow" alone; "always" has a sample of its own, which stays at
  // zero.
  EXPECT_EQ(sample_value(m, "zererir_approvals_decided", {{"decision", "always"}}), 0);
  EXPECT_EQ(sample_value(m, "zererir_approvals_waiting"), 0);
  EXPECT_EQ(sample_value(m, "zererir_approval_oldest_wait_seconds"), 0);
  EXPECT_EQ(sample_value(m, "zererir_engine_turns"), 1);
  EXPECT_DOUBLE_EQ(sample_value(m, "zererir_engine_cost_usd"), 0.25);
  EXPECT_GT(sample_value(m, "zererir_engine_run_seconds"), 0);

  // A run that reaches the turn limit fails the instruction at once.
  ws.append_instruction("fail");
  ASSERT_TRUE(ws.wait_for([&] { return ws.count_starting("[错误] 指令 #2 失败") == 1; }))
      << ws.log();
  m = wait_for_metrics(ws, [](const ordered_json& f) {
    return sample_value(f, "zererir_instructions_finished", {{"outcome", "failed"}}) == 1;
  });
  EXPECT_EQ(sample_value(m, "zererir_instructions_accepted"), 2);
  EXPECT_EQ(sample_value(m, "zererir_attempts"), 2);
  // Two attempts for two instructions: the failed one was not tried again.
  EXPECT_EQ(sample_value(m, "zererir_retries"), 0);
  // Only the second run's own share is added: 0.25 + (0.75 - 0.25) = 0.75. Adding the reported
  // totals would give 1.00.
  EXPECT_DOUBLE_EQ(sample_value(m, "zererir_engine_cost_usd"), 0.75);
  EXPECT_EQ(sample_value(m, "zererir_engine_turns"), 2);  // the run's last turn was refused

  // The stop is the last write.
  daemon->signal(SIGINT);
  ASSERT_EQ(daemon->wait().exit_status, 0);
  // Read once, without waiting: the daemon has exited, so what it left in the file is final.
  m = metric_families(_file);
  EXPECT_EQ(sample_value(m, "zererir_worker_state", {{"state", "stopped"}}), 1) << read_file(_file);
  EXPECT_EQ(sample_value(m, "zererir_worker_state", {{"state", "idle"}}), 0);
}

}  // namespace
