// Runs the built daemon on a workspace whose .state.json a previous run left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "record/state.h"
#include "test_support.h"

using namespace zererir;

namespace {

// Each test writes a .state.json by hand (or leaves it out), launches the daemon and waits for its
// exit, then judges it by its exit status, its log entries or standard error, and what is on disk.
// Disk and log are read only after the wait, so nothing is still writing them. Where a start is
// expected to succeed, an interrupt ends the run; where it must be refused, the daemon has to exit
// by itself.
const std::string GOODBYE_LINE = DaemonWorkspace::GOODBYE;

// Matches a substring, so a caller can leave out the instruction number and catch the message for
// any id; an empty list gives false.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(DaemonRecoveryTest, ReportsTheInterruptedInstructionAndClearsApprovals) {
  struct Case {
    std::string name;
    // Without a value no file is written, and the daemon starts in a workspace that has no saved
    // state.
    std::optional<std::string> state_file;
    std::vector<std::string> recovery_lines;  // after the start line
    // The ids still in the saved state after the stop. An allowed approval stays, while undecided
    // ones go and are named in the log; the denied #5 of the first case goes too, but the line
    // names only #3 and #4.
    std::vector<std::int64_t> approvals_left;
  };
  const Case cases[] = {
      {"current and undecided approvals",
       R"({"instruction_seq": 7, "approval_seq": 5, "current": {"id": 7, "text": "build it"},
           "pending_approvals": [
             {"id": 3, "tool": "Bash", "summary": "ls", "since": "10:00:00"},
             {"id": 5, "tool": "Bash", "summary": "rm", "since": "10:00:01", "decision": "deny"},
             {"id": 4, "tool": "Write", "summary": "a.txt", "since": "10:00:02"}]})",
       {"[系统] 指令 #7 因重启中断，未自动重试", "[系统] 恢复：清理随重启失效的待审批项 #3, #4"},
       {}},
      {"current with a decided approval only",
       R"({"instruction_seq": 7, "current": {"id": 7, "text": "x"},
           "pending_approvals": [{"id": 5, "decision": "allow"}]})",
       {"[系统] 指令 #7 因重启中断，未自动重试"},
       {5}},
      {"undecided approval only",
       R"({"instruction_seq": 7, "pending_approvals": [{"id": 2, "tool": "Bash"}]})",
       {"[系统] 恢复：清理随重启失效的待审批项 #2"},
       {}},
      {"no state file", std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorkspace ws;
    const std::string state_path = ws.file(".state.json");
    if (c.state_file) write_file(state_path, *c.state_file);

    const auto daemon = ws.launch();
    ASSERT_TRUE(daemon->interrupt())
        << "daemon did not finish its start-up; stderr: " << daemon->err();
    const ProcessResult result = daemon->wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;

    std::vector<std::string> expected = {ws.start_line()};
    expected.insert(expected.end(), c.recovery_lines.begin(), c.recovery_lines.end());
    const std::vector<std::string> lines = ws.log_entries();
    // The extra one is the goodbye entry. This must be an ASSERT: with fewer lines the iterator
    // ranges below would run past the end.
    ASSERT_GE(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    // Other entries may come between recovery and goodbye, so only a repeated recovery message is
    // ruled out here.
    const std::vector<std::string> later(lines.begin() + expected.size(), lines.end());
    EXPECT_FALSE(contains(later, "中断，未自动重试") || contains(later, "恢复："));
    EXPECT_EQ(lines.back(), GOODBYE_LINE);

    if (!c.state_file) continue;
    const State state = State::load(state_path);
    EXPECT_EQ(state.current, std::nullopt);
    std::vector<std::int64_t> approvals;
    for (const Approval& approval : state.pending_approvals) approvals.push_back(approval.id);
    EXPECT_EQ(approvals, c.approvals_left);
    // Every state file above holds 7, so recovery must neither reset the counter nor advance it.
    EXPECT_EQ(state.instruction_seq, 7);
  }
}

// An interrupt sent while the daemon still starts up (here while it reads a large
// .state.json) waits for the stop handling: the orderly stop, never death by the signal.
TEST(DaemonRecoveryTest, AnInterruptDuringTheStartUpGivesTheOrderlyStop) {
  DaemonWorkspace ws;
  // 8 << 20 is 8,388,608 bytes of text, which makes the load long enough for the signal to arrive
  // during it.
  write_file(ws.file(".state.json"), R"({"instruction_seq": 1, "queue": [{"id": 1, "text": ")" +
                                         std::string(8 << 20, 'x') + R"("}]})");
  const auto daemon = ws.launch();
  ASSERT_TRUE(daemon->interrupt()) << "daemon never blocked SIGINT; stderr: " << daemon->err();
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::vector<std::string> lines = ws.log_entries();
  ASSERT_FALSE(lines.empty());
  // Only the first and last entries are fixed; what lies between depends on when the signal lands.
  EXPECT_EQ(lines.front(), ws.start_line());
  EXPECT_EQ(lines.back(), GOODBYE_LINE);
}

TEST(DaemonRecoveryTest, RefusesToStartOnAStateFileItCannotTrust) {
  struct Case {
    std::string state_file;
    std::string cause;
  };
  // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it. Counted from 0, 28 bytes precede
  // the opening quote of the value, caf takes 29 to 31, and the broken byte is at 32.
  const Case cases[] = {
      {"{\"instructions\": {\"buffer\": \"caf\xC3\"}, \"queue\": []}",
       "不是有效的 UTF-8（字节偏移 32 处）"},
      {R"({"queue": null, "instruction_seq": 3})", "queue 应为数组：null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    DaemonWorkspace ws;
    const std::string state_path = ws.file(".state.json");
    write_file(state_path, c.state_file);

    const ProcessResult result = ws.launch()->wait(std::chrono::minutes(5));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("zererir 异常退出：状态文件无法加载（" + state_path + "）"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
    // The refused file must stay byte for byte as it was, so its content is still there to repair.
    EXPECT_EQ(read_file(state_path), c.state_file);
    // Nothing was started: not even the start line is logged.
    EXPECT_EQ(list_directory(ws.workspace()), std::vector<std::string>{".state.json"});
  }
}

}  // namespace
