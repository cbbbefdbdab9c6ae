// The approval gate through the built daemon with the real engine, offline against the
// scripted model endpoint: requests shown in output.log and status.json, commands appended to
// instructions.md, and what reached the tool, the engine and the model. A person sees only
// these files, so the tests look at nothing else.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "scripted_endpoint.h"

using namespace zererir;

namespace {

using e2e::bash_reply;
using e2e::text_reply;
using e2e::tool_reply;
using nlohmann::ordered_json;

const std::string AUTH_KEY = "e2e-gate-key";
const std::string GOODBYE = DaemonWorkspace::GOODBYE;
const std::vector<std::string> AUTO_APPROVED = {"Read", "Glob", "Grep", "LS"};

// The distinct status states shown since `mark` entries of the trail.
std::vector<std::string> trail_since(const DaemonWorkspace& ws, std::size_t mark) {
  const auto& trail = ws.status_trail();
  return {trail.begin() + static_cast<std::ptrdiff_t>(std::min(mark, trail.size())), trail.end()};
}

// One row of the process table.
struct ProcessRow {
  int pid = 0;
  char state = '?';
  int parent = 0;
  int group = 0;
};

std::vector<ProcessRow> process_table() {
  std::vector<ProcessRow> rows;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the process ended while we looked
    // "pid (command) state ppid pgrp ...": the command may hold blanks and parentheses.
    const std::size_t after_command = line.rfind(')');
    if (after_command == std::string::npos) continue;
    std::istringstream fields(line.substr(after_command + 2));
    ProcessRow row;
    row.pid = std::stoi(name);
    fields >> row.state >> row.parent >> row.group;
    rows.push_back(row);
  }
  return rows;
}

std::vector<int> children_of(int parent) {
  std::vector<int> pids;
  for (const ProcessRow& row : process_table())
    if (row.parent == parent) pids.push_back(row.pid);
  return pids;
}

// Processes of the group that still run; a zombie waiting for its reaper has ended.
std::vector<int> living_in_group(int group) {
  std::vector<int> pids;
  for (const ProcessRow& row : process_table())
    if (row.group == group && row.state != 'Z') pids.push_back(row.pid);
  return pids;
}

class GateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  }
};

TEST_F(GateEndToEndTest, ApprovalLetsTheToolRunAndAlwaysStopsTheAsking) {
  ScriptedEndpoint endpoint(e2e::replies({
      bash_reply("echo approved > approved.txt"),
      text_reply("approved.txt is there."),
      bash_reply("echo always > always.txt"),
      text_reply("always.txt is there."),
      bash_reply("echo free > free.txt"),
      text_reply("free.txt is there."),
      tool_reply("Write", {{"file_path", "notes.txt"}, {"content", "notes\n"}}),
      text_reply("notes.txt is there."),
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  // A Bash tool use waits for its approval, shown in the log and in status.json.
  ws.append_instruction("make approved.txt");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: echo approved > approved.txt"))
      << ws.log() << daemon->err();
  // The request is logged first, then shown in status.json.
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "waiting_approval"; }));
  const ordered_json shown = ws.status();
  EXPECT_EQ(shown["current"], "指令 #1：make approved.txt");
  ASSERT_EQ(shown["pending_approvals"].size(), 1u) << shown.dump(2);
  const ordered_json& listed = shown["pending_approvals"][0];
  EXPECT_EQ(listed["id"], 1);
  EXPECT_EQ(listed["tool"], "Bash");
  EXPECT_EQ(listed["summary"], "Bash: echo approved > approved.txt");
  EXPECT_EQ(listed["since"].get<std::string>().size(), 8u) << listed.dump();
  EXPECT_EQ(ws.saved_state()["approval_seq"], 1);
  EXPECT_FALSE(file_exists(ws.file("approved.txt")));

  append_file(ws.instructions(), "@approve 1\n");
  ASSERT_TRUE(ws.wait_logged("[系统] 指令 #1 完成（共 2 轮）")) << ws.log();
  EXPECT_TRUE(ws.logged("[系统] 审批 #1 已通过"));
  EXPECT_EQ(read_file(ws.file("approved.txt")), "approved\n");
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));
  // The trail is sampled: a brief state ("working" at the decision, the first "idle" when the
  // instruction was already waiting, the last one on a loaded machine) may be missed, so only
  // the order of what was seen is checked; the fake engine's daemon test sees every state.
  std::vector<std::string> trail = ws.status_trail();
  std::erase(trail, "working");
  const auto waiting = std::find(trail.begin(), trail.end(), "waiting_approval");
  EXPECT_NE(waiting, trail.end()) << joined(ws.status_trail());
  EXPECT_TRUE(std::all_of(trail.begin(), waiting, [](const std::string& s) { return s == "idle"; }))
      << joined(ws.status_trail());
  EXPECT_TRUE(ws.status()["pending_approvals"].empty());
  EXPECT_EQ(ws.saved_state()["always_allow"], ordered_json(AUTO_APPROVED));

  // "always" puts the tool on the list, once.
  ws.append_instruction("make always.txt");
  ASSERT_TRUE(ws.wait_logged("[待审批] #2 Bash: Bash: echo always > always.txt"));
  append_file(ws.instructions(), "@approve 2 always\n");
  ASSERT_TRUE(ws.wait_logged("[系统] 审批 #2 已通过（always，此后不再询问）"));
  ASSERT_TRUE(ws.wait_done(2));
  EXPECT_EQ(read_file(ws.file("always.txt")), "always\n");
  std::vector<std::string> listed_tools = AUTO_APPROVED;
  listed_tools.push_back("Bash");
  EXPECT_EQ(ws.saved_state()["always_allow"], ordered_json(listed_tools));
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));

  // The next instruction's Bash runs without asking.
  const std::size_t mark = ws.status_trail().size();
  ws.append_instruction("make free.txt");
  ASSERT_TRUE(ws.wait_done(3)) << ws.log();
  EXPECT_EQ(read_file(ws.file("free.txt")), "free\n");
  EXPECT_EQ(ws.count_starting("[待审批]"), 2u) << ws.log();
  EXPECT_EQ(ws.saved_state()["approval_seq"], 2);
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));
  const std::vector<std::string> third = trail_since(ws, mark);
  EXPECT_EQ(std::count(third.begin(), third.end(), "waiting_approval"), 0) << joined(third);

  // A second "always", for another tool, logs the suffix too and adds that tool once.
  ws.append_instruction("write notes.txt");
  ASSERT_TRUE(ws.wait_for([&] { return ws.count_starting("[待审批] #3 Write: Write ") == 1; }))
      << ws.log();
  append_file(ws.instructions(), "@approve 3 always\n");
  ASSERT_TRUE(ws.wait_logged("[系统] 审批 #3 已通过（always，此后不再询问）"));
  ASSERT_TRUE(ws.wait_done(4)) << ws.log();
  EXPECT_EQ(read_file(ws.file("notes.txt")), "notes\n");
  listed_tools.push_back("Write");
  EXPECT_EQ(ws.saved_state()["always_allow"], ordered_json(listed_tools));

  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ws.log_entries().back(), GOODBYE);
}

// Every writing shell command waits for its approval, whatever its kind. Commands the engine
// takes for read-only may run without asking, but then the log says so.
TEST_F(GateEndToEndTest, WritingCommandsWaitAndUnaskedOnesAreLogged) {
  struct Write {
    std::string command;
    std::string file;
  };
  const Write writes[] = {{"echo gate > echoed.txt", "echoed.txt"},
                          {"touch touched.txt", "touched.txt"},
                          {"echo more >> appended.txt", "appended.txt"}};
  const std::string reads[] = {"ls -la", "pwd"};
  ordered_json replies = ordered_json::array();
  for (const Write& write : writes) {
    replies.push_back(bash_reply(write.command));
    replies.push_back(text_reply("Left alone."));
  }
  for (const std::string& read : reads) replies.push_back(bash_reply(read));
  replies.push_back(text_reply("Looked around."));
  ScriptedEndpoint endpoint({{"replies", replies}, {"default", text_reply("Nothing more to do.")}});
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  int id = 0;
  for (const Write& write : writes) {
    SCOPED_TRACE(write.command);
    const std::string number = std::to_string(++id);
    ws.append_instruction("run " + write.command);
    ASSERT_TRUE(ws.wait_logged("[待审批] #" + number + " Bash: Bash: " + write.command))
        << ws.log() << daemon->err();
    EXPECT_FALSE(file_exists(ws.file(write.file))) << "the command ran before its approval";
    append_file(ws.instructions(), "@deny " + number + "\n");
    ASSERT_TRUE(ws.wait_for([&] {
      return ws.count_starting("[系统] 指令 #" + number + " 完成") == 1;
    })) << ws.log();
    EXPECT_FALSE(file_exists(ws.file(write.file)));
  }

  // Whatever the engine asks about here is approved as it comes.
  ws.append_instruction("look around");
  std::size_t approvals = std::size(writes);
  while (true) {
    ASSERT_TRUE(ws.wait_for([&] {
      return ws.count_starting("[系统] 指令 #4 完成") == 1 ||
             ws.count_starting("[待审批]") > approvals;
    })) << ws.log();
    if (ws.count_starting("[待审批]") == approvals) break;
    append_file(ws.instructions(), "@approve " + std::to_string(++approvals) + "\n");
  }
  for (const std::string& read : reads) {
    const std::size_t asked = ws.count_logged([&](const std::string& entry) {
      return entry.starts_with("[待审批] #") && entry.ends_with(" Bash: Bash: " + read);
    });
    EXPECT_EQ(asked + ws.count_logged("[系统] 未经审批执行：Bash: " + read), 1u) << read << "\n"
                                                                                 << ws.log();
  }
  EXPECT_EQ(ws.count_starting("[系统] 未经审批执行："),
            std::size(reads) - (approvals - std::size(writes)))
      << ws.log();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(GateEndToEndTest, DenialReachesTheModelAndStaleIdsAreIgnored) {
  struct Case {
    std::string command;
    std::string entry;
    std::string tool_result;  // what the model receives in place of the tool's output
  };
  const Case cases[] = {
      {"@deny 1 too risky", "[系统] 审批 #1 已拒绝：too risky", "too risky"},
      {"@deny 2", "[系统] 审批 #2 已拒绝", "用户拒绝"},
  };
  ScriptedEndpoint endpoint(e2e::replies({
      bash_reply("echo no > denied_1.txt"),
      text_reply("I will not."),
      bash_reply("echo no > denied_2.txt"),
      text_reply("I will not."),
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string number = std::to_string(++id);
    ws.append_instruction("make denied_" + number + ".txt");
    ASSERT_TRUE(
        ws.wait_logged("[待审批] #" + number + " Bash: Bash: echo no > denied_" + number + ".txt"))
        << ws.log() << daemon->err();
    append_file(ws.instructions(), c.command + "\n");
    // The run goes on after a denial and ends normally.
    ASSERT_TRUE(ws.wait_for([&] {
      return ws.count_starting("[系统] 指令 #" + number + " 完成") == 1;
    })) << ws.log();
    EXPECT_TRUE(ws.logged(c.entry)) << ws.log();
    EXPECT_FALSE(file_exists(ws.file("denied_" + number + ".txt")));
    const auto conversation = endpoint.conversation();
    ASSERT_EQ(conversation.size(), 2u * id);
    const ordered_json& fed_back = conversation.back()["tool_results"];
    ASSERT_EQ(fed_back.size(), 1u) << fed_back.dump();
    EXPECT_EQ(fed_back[0]["content"], c.tool_result);
    EXPECT_EQ(fed_back[0]["is_error"], true);
  }
  EXPECT_EQ(ws.saved_state()["always_allow"], ordered_json(AUTO_APPROVED));
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));

  // A decided id and one never issued change nothing but the log.
  const std::string status_before = read_file(ws.file("status.json"));
  const ordered_json state_before = ws.saved_state();
  append_file(ws.instructions(), "@approve 2\n@deny 7 nope\n@approve 1 always\n");
  ASSERT_TRUE(ws.wait_logged("[错误] #1：无效或已处理的审批编号，命令已忽略")) << ws.log();
  EXPECT_TRUE(ws.logged("[错误] #2：无效或已处理的审批编号，命令已忽略"));
  EXPECT_TRUE(ws.logged("[错误] #7：无效或已处理的审批编号，命令已忽略"));
  const ordered_json state_after = ws.saved_state();
  for (const char* member : {"approval_seq", "pending_approvals", "always_allow", "queue"})
    EXPECT_EQ(state_after[member], state_before[member]) << member;
  EXPECT_EQ(read_file(ws.file("status.json")), status_before);
  EXPECT_EQ(endpoint.conversation().size(), 4u);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(GateEndToEndTest, WritesToProtocolFilesAreRefusedWithoutApproval) {
  // The engine makes each relative file_path absolute before it asks.
  struct Case {
    std::string file_path;
    std::string name;  // the protocol file the refusal names
  };
  const Case cases[] = {{"output.log", "output.log"}, {"sub/status.json", "status.json"}};
  ScriptedEndpoint endpoint(e2e::replies({
      tool_reply("Write", {{"file_path", cases[0].file_path}, {"content", "overwritten\n"}}),
      tool_reply("Write", {{"file_path", cases[1].file_path}, {"content", "{}\n"}}),
      text_reply("I left the files alone."),
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("overwrite the log");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log() << daemon->err();

  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 3u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file_path);
    EXPECT_TRUE(ws.logged("[工具] Write " + cases[i].file_path)) << ws.log();
    const ordered_json& fed_back = conversation[i + 1]["tool_results"];
    ASSERT_EQ(fed_back.size(), 1u) << fed_back.dump();
    EXPECT_EQ(fed_back[0]["content"], "禁止写入协议文件 " + cases[i].name + "，请改用其他方式");
  }
  // No approval was made, and nothing was written.
  EXPECT_EQ(ws.count_starting("[待审批]"), 0u) << ws.log();
  EXPECT_EQ(ws.saved_state()["approval_seq"], 0);
  EXPECT_FALSE(std::filesystem::exists(ws.file("sub")));
  const std::string log = read_file(ws.file("output.log"));
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_EQ(log.find("overwritten"), std::string::npos) << log;
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));
  EXPECT_EQ(std::count(ws.status_trail().begin(), ws.status_trail().end(), "waiting_approval"), 0);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(GateEndToEndTest, InterruptWhileAnApprovalWaitsEndsCleanlyAndTheNextStartRecovers) {
  ScriptedEndpoint endpoint(
      e2e::replies({bash_reply("echo late > late.txt"), text_reply("Done.")}));
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("make late.txt");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: echo late > late.txt"))
      << ws.log() << daemon->err();
  const std::vector<int> engines = children_of(daemon->pid());
  ASSERT_EQ(engines.size(), 1u) << "the engine should be the daemon's only child";
  const int engine_group = engines[0];  // the engine leads a process group of its own
  ASSERT_FALSE(living_in_group(engine_group).empty());

  daemon->signal(SIGINT);
  ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ws.log_entries().back(), GOODBYE) << ws.log();
  EXPECT_EQ(living_in_group(engine_group), std::vector<int>{});
  EXPECT_FALSE(file_exists(ws.file("late.txt")));
  // What the stop left behind: the instruction current, the approval pending and undecided.
  const ordered_json left = ws.saved_state();
  EXPECT_EQ(left["current"]["id"], 1);
  ASSERT_EQ(left["pending_approvals"].size(), 1u);
  EXPECT_EQ(left["pending_approvals"][0]["decision"], "");

  daemon = ws.start();
  const std::string interrupted = "[系统] 指令 #1 因重启中断，未自动重试";
  const std::string cleared = "[系统] 恢复：清理随重启失效的待审批项 #1";
  ASSERT_TRUE(ws.wait_logged(cleared)) << ws.log() << daemon->err();
  std::vector<std::string> entries = ws.log_entries();
  const auto restart = std::find(entries.begin(), entries.end(), GOODBYE);
  ASSERT_NE(restart, entries.end());
  ASSERT_GE(entries.end() - restart, 4);
  EXPECT_TRUE(restart[1].starts_with("[系统] zererir 1.0.0 启动")) << restart[1];
  EXPECT_EQ(restart[2], interrupted);
  EXPECT_EQ(restart[3], cleared);
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));
  const ordered_json recovered = ws.saved_state();
  EXPECT_TRUE(recovered["current"].is_null());
  EXPECT_TRUE(recovered["pending_approvals"].empty());
  EXPECT_TRUE(ws.status()["pending_approvals"].empty());

  // The cleared approval is gone for good, and the instruction is not run again.
  append_file(ws.instructions(), "@approve 1\n");
  ASSERT_TRUE(ws.wait_logged("[错误] #1：无效或已处理的审批编号，命令已忽略"));
  EXPECT_EQ(endpoint.conversation().size(), 1u);
  EXPECT_EQ(ws.count_logged(interrupted), 1u);
  EXPECT_FALSE(file_exists(ws.file("late.txt")));

  daemon->signal(SIGINT);
  result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ws.log_entries().back(), GOODBYE);
}

}  // namespace
