// The tool approval gate in a worker's runs: the protocol-file guard's refusals, the
// always-allow list, approval requests decided by commands or by the time-out, against the
// scripted fake engine. Which paths the guard refuses is protocol_guard_test's table.
#include <gtest/gtest.h>

#include "rules/credential_rules.h"
#include "worker_fixture.h"

using namespace zererir;

namespace {

namespace fs = std::filesystem;

using fake::ask;
using fake::bash;

// An assistant line with one tool use, and the engine's line with the results of `ids`.
json tool_use(const std::string& id, const std::string& name, const json& input) {
  return {{"tool_use", {{"id", id}, {"name", name}, {"input", input}}}};
}
json tool_results(std::initializer_list<std::string> ids) {
  json content = json::array();
  for (const std::string& id : ids)
    content.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "output"}});
  return {{"json", {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}}};
}

// One permission request of the table below: what the fake engine asks and what the gate must
// do with it. `decision` answers the approval request the row expects, if any.
struct CautionCase {
  json request;
  bool asks_a_person;
  std::string reason_line;  // the entry after the request's, or empty: none
  std::string allow_line;   // the entry of an allow by the gate's own rule, or empty
  std::optional<Command> decision;
};

json with_reason(json request, const std::string& key, const std::string& value) {
  request[key] = value;
  return request;
}

json write_request(const std::string& path) {
  return {{"tool_name", "Write"}, {"input", {{"file_path", path}, {"content", "y"}}}};
}

class GateTest : public WorkerTest {
 protected:
  // Runs the cases one request after another and checks each as it goes.
  void run_cases(const std::vector<CautionCase>& cases);

  // The verdict the fake engine received for its permission request `id` ("perm_1", ...).
  json answer(const std::string& id, std::size_t run = 0) {
    return records()[run]["answers"][id]["response"];
  }
  bool answered(const std::string& id) {
    return file_exists(dir.file("record.json")) && records()[0]["answers"].contains(id);
  }
};

TEST_F(GateTest, OtherNamesOfProtocolFilesAreRefusedWithoutApproval) {
  fs::create_symlink("output.log", workspace + "/notes");
  write_file(workspace + "/plain.txt", "x");
  const auto write = [](const std::string& path) {
    return json{{"tool_name", "Write"}, {"input", {{"file_path", path}, {"content", "y"}}}};
  };
  script({{ask({write("notes")}), ask({write("/proc/self/cwd/status.json")}),
           ask({write("plain.txt")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("[待审批] #1 Write: Write plain.txt"); })) << log();
  EXPECT_EQ(answer("perm_1")["message"], "禁止写入协议文件 output.log，请改用其他方式");
  EXPECT_EQ(answer("perm_2")["message"], "禁止写入协议文件 status.json，请改用其他方式");
  EXPECT_EQ(state.approval_seq, 1);
  worker->handle_command(DenyCommand{1, "", "1"});
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
}

// Tools that write files are never handed to the engine as allowed, so an "always" for them
// does not switch the guard off; the engine is also denied the configuration file.
TEST_F(GateTest, AlwaysAllowedWritesStillMeetTheGuard) {
  config.config_path = dir.file("config.json");
  write_file(config.config_path, "{}");
  ::setenv("CREDENTIALS_DIRECTORY", dir.file("credentials").c_str(), 1);
  state.always_allow.insert(state.always_allow.end(), {"Write", "Bash", "Edit", "NotebookEdit"});
  const engine::Options options = worker->engine_attempt._build_options("p");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(options.allowed_tools,
            (std::vector<std::string>{"Read", "Glob", "Grep", "LS", "Bash"}));
  EXPECT_EQ(options.disallowed_tools,
            credential_deny_rules(config.config_path, dir.file("credentials")));

  const auto write = [](const std::string& path) {
    return json{{"tool_name", "Write"}, {"input", {{"file_path", path}, {"content", "y"}}}};
  };
  script({{ask({write("instructions.md")}), ask({write("notes.txt")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_EQ(answer("perm_1")["behavior"], "deny");
  EXPECT_EQ(answer("perm_1")["message"], "禁止写入协议文件 instructions.md，请改用其他方式");
  EXPECT_EQ(answer("perm_2")["behavior"], "allow");
  EXPECT_EQ(state.approval_seq, 0);
  // accepted, started, the allow by the kept entry, done, usage
  EXPECT_EQ(log_entries(log()).size(), 5u) << log();
  EXPECT_TRUE(logged("[系统] 按允许规则 Write 允许：Write notes.txt\n")) << log();
}

TEST_F(GateTest, GuardRefusesWithoutApproval) {
  script({{ask({{{"tool_name", "Write"}, {"input", {{"file_path", "output.log"}}}}}),
           fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_EQ(answer("perm_1")["behavior"], "deny");
  EXPECT_EQ(answer("perm_1")["message"], "禁止写入协议文件 output.log，请改用其他方式");
  EXPECT_EQ(answer("perm_1")["interrupt"], false);
  EXPECT_EQ(state.approval_seq, 0);
  EXPECT_EQ(log_entries(log()).size(), 4u) << log();  // accepted, started, done, usage
}

// The engine asks about a use that a rule it was handed covers only when it wants a person to
// decide: the request goes to one, with the engine's reason shown. The gate allows by its own
// match only what the engine could not know: an entry kept during this attempt, a rule of a
// file-writing tool, and never against the engine's stated caution.
TEST_F(GateTest, EngineCautionGoesToAPersonAndOwnRulesAllowTheRest) {
  config.always_scope = AlwaysScope::command;
  config.allow_rules = {"Bash(cat:*)", "Bash(git diff:*)", "Write(/" + workspace + "/src/**)"};
  state.always_allow.push_back("Bash(rm:*)");  // kept earlier, handed at the start
  const std::string environ_reason = "Accesses /proc/*/environ which may expose secrets";
  const std::vector<CautionCase> cases = {
      {with_reason(bash("cat /proc/self/environ"), "decision_reason", environ_reason), true,
       "[系统] 审批 #1 引擎说明：" + environ_reason, "", DenyCommand{1, "", "1"}},
      {with_reason(bash("git diff --no-index --output=output.log /etc/hostname /dev/null"),
                   "blocked_path", "/etc/hostname"),
       true, "[系统] 审批 #2 引擎说明：涉及路径 /etc/hostname", "", DenyCommand{2, "", "2"}},
      {bash("cat notes.txt"), true, "", "", DenyCommand{3, "", "3"}},
      {bash("rm -rf build"), true, "", "", DenyCommand{4, "", "4"}},
      {write_request("src/a.c"), false, "",
       "[系统] 按允许规则 Write(/" + workspace + "/src/**) 允许：Write src/a.c", std::nullopt},
      {write_request("/tmp/elsewhere.txt"), true, "", "", DenyCommand{5, "", "5"}},
      {bash("touch a.txt"), true, "", "", ApproveCommand{6, true, "6"}},
      {bash("touch a.txt"), false, "",
       "[系统] 按允许规则 Bash(touch a.txt) 允许：Bash: touch a.txt", std::nullopt},
      {with_reason(bash("touch a.txt"), "decision_reason", "Unusual quoting"), true,
       "[系统] 审批 #7 引擎说明：Unusual quoting", "", DenyCommand{7, "", "7"}},
      {with_reason(bash("touch a.txt"), "blocked_path", workspace + "/a.txt"), false, "", "",
       std::nullopt},
      {write_request("a.txt"), true, "", "", ApproveCommand{8, true, "8"}},
      {write_request("a.txt"), false, "",
       "[系统] 按允许规则 Write(/" + workspace + "/a.txt) 允许：Write a.txt", std::nullopt},
      {write_request("b.txt"), true, "", "", DenyCommand{9, "", "9"}},
  };
  run_cases(cases);
  EXPECT_EQ(state.always_allow,
            (std::vector<std::string>{"Read", "Glob", "Grep", "LS", "Bash(rm:*)",
                                      "Bash(touch a.txt)", "Write(/" + workspace + "/a.txt)"}));
  EXPECT_TRUE(logged("[系统] 已添加始终允许规则：Write(/" + workspace + "/a.txt)")) << log();
}

// Whatever scope and rules allow, a write that later runs unasked code or changes the engine's
// settings needs a person, under any other name too.
TEST_F(GateTest, PathsThatRunCodeLaterAlwaysNeedAPerson) {
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home + "/.claude");
  std::filesystem::create_directories(workspace + "/.git/hooks");
  write_file(home + "/.profile", "# profile\n");
  std::filesystem::create_symlink(home + "/.bashrc", workspace + "/link.txt");
  std::filesystem::create_hard_link(home + "/.profile", workspace + "/hard.txt");
  const char* old_home = std::getenv("HOME");
  const std::string kept_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  make_worker();  // the gate takes the engine's home when it is made
  if (kept_home.empty()) {
    ::unsetenv("HOME");
  } else {
    ::setenv("HOME", kept_home.c_str(), 1);
  }
  config.allow_rules = {"Write(/" + workspace + "/**)"};
  state.always_allow.push_back("Write");  // an "always" of the tool's scope
  std::vector<CautionCase> cases;
  int id = 0;
  for (const std::string& path :
       {home + "/.bashrc", home + "/.zshenv", home + "/.claude/settings.local.json",
        std::string(".claude/settings.json"), std::string(".git/config"),
        std::string(".git/hooks/pre-commit"), std::string("sub/../.git/hooks/post-checkout"),
        std::string("link.txt"), std::string("hard.txt")}) {
    ++id;
    cases.push_back({write_request(path), true, "", "", DenyCommand{id, "", std::to_string(id)}});
  }
  cases.push_back({write_request("notes.txt"), false, "",
                   "[系统] 按允许规则 Write 允许：Write notes.txt", std::nullopt});
  run_cases(cases);
  EXPECT_FALSE(file_exists(home + "/.bashrc"));
}

void GateTest::run_cases(const std::vector<CautionCase>& cases) {
  GateTest& test = *this;
  std::vector<json> steps;
  for (const CautionCase& c : cases) steps.push_back(ask({c.request}));
  steps.push_back(fake::result(1, ""));
  test.script({steps});
  test.queue->push("task");
  test.start();
  std::int64_t asked = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CautionCase& c = cases[i];
    const std::string request_id = "perm_" + std::to_string(i + 1);
    SCOPED_TRACE(c.request.dump());
    if (c.asks_a_person) {
      const std::string shown = "[待审批] #" + std::to_string(++asked) + " ";
      ASSERT_TRUE(test.run_until([&] { return test.logged(shown); })) << test.log();
      const std::vector<std::string> entries = log_entries(test.log());
      const auto request = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.starts_with(shown);
      });
      ASSERT_NE(request, entries.end());
      if (c.reason_line.empty()) {
        EXPECT_FALSE(test.logged("审批 #" + std::to_string(asked) + " 引擎说明")) << test.log();
      } else {
        ASSERT_NE(request + 1, entries.end()) << test.log();
        EXPECT_EQ(*(request + 1), c.reason_line) << test.log();
      }
      test.worker->handle_command(*c.decision);
    }
    ASSERT_TRUE(test.run_until([&] { return test.answered(request_id); })) << test.log();
    const bool allowed = test.answer(request_id)["behavior"] == "allow";
    const bool approved = c.decision && std::holds_alternative<ApproveCommand>(*c.decision);
    EXPECT_EQ(allowed, !c.asks_a_person || approved) << test.log();
    if (!c.allow_line.empty()) {
      EXPECT_TRUE(test.logged(c.allow_line + "\n")) << test.log();
    }
  }
  ASSERT_TRUE(test.run_until([&] { return test.logged("完成"); })) << test.log();
  EXPECT_EQ(test.state.approval_seq, asked);
}

TEST_F(GateTest, ApprovalRequestWaitsForApprove) {
  script({{ask({bash("touch x")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("[待审批] #1 Bash: Bash: touch x"); }));
  EXPECT_EQ(saved_state()["approval_seq"], 1);
  EXPECT_EQ(saved_state()["pending_approvals"][0]["tool"], "Bash");
  const json shown = status();
  EXPECT_EQ(shown["state"], "waiting_approval");
  ASSERT_EQ(shown["pending_approvals"].size(), 1u);
  EXPECT_EQ(shown["pending_approvals"][0]["id"], 1);
  EXPECT_EQ(shown["pending_approvals"][0]["summary"], "Bash: touch x");
  EXPECT_EQ(shown["pending_approvals"][0].size(), 4u);

  worker->handle_command(ApproveCommand{1, false, "1"});
  EXPECT_TRUE(logged("[系统] 审批 #1 已通过\n"));
  EXPECT_TRUE(saved_state()["pending_approvals"].empty());
  ASSERT_TRUE(run_until([&] { return status()["state"] == "working"; }));
  EXPECT_TRUE(status()["pending_approvals"].empty());
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_EQ(answer("perm_1")["behavior"], "allow");
  EXPECT_EQ(events.starting_with("approval"),
            (std::vector<std::string>{"approval requested #1 Bash", "approval decided #1 allow"}));
}

TEST_F(GateTest, ApproveAlwaysAddsTheToolOnce) {
  script({{ask({bash("a")}), ask({bash("b")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("#1 Bash"); }));
  worker->handle_command(ApproveCommand{1, true, "1"});
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_TRUE(logged("[系统] 审批 #1 已通过（always，此后不再询问）"));
  EXPECT_EQ(state.always_allow, (std::vector<std::string>{"Read", "Glob", "Grep", "LS", "Bash"}));
  EXPECT_EQ(saved_state()["always_allow"].size(), 5u);
  EXPECT_EQ(answer("perm_2")["behavior"], "allow");  // the list answers the second ask
  EXPECT_EQ(state.approval_seq, 1);

  // A second "always" for a tool already listed keeps the list and still says so.
  state.add_approval({7, "Bash", "Bash: c", "00:00:00", std::nullopt, ""});
  worker->handle_command(ApproveCommand{7, true, "7"});
  EXPECT_TRUE(logged("[系统] 审批 #7 已通过（always，此后不再询问）"));
  EXPECT_EQ(state.always_allow.size(), 5u);
}

TEST_F(GateTest, DenyDeliversReasonAndRunGoesOn) {
  script({{ask({bash("a")}), ask({bash("b")}), fake::result(2, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("#1 Bash"); }));
  worker->handle_command(DenyCommand{1, "", "1"});
  ASSERT_TRUE(run_until([&] { return logged("#2 Bash"); }));
  worker->handle_command(DenyCommand{2, "too risky", "2"});
  ASSERT_TRUE(run_until([&] { return logged("完成（共 2 轮）"); }));
  EXPECT_TRUE(logged("[系统] 审批 #1 已拒绝\n"));
  EXPECT_TRUE(logged("[系统] 审批 #2 已拒绝：too risky\n"));
  EXPECT_EQ(answer("perm_1")["message"], "用户拒绝");
  EXPECT_EQ(answer("perm_1")["interrupt"], false);
  EXPECT_EQ(answer("perm_2")["message"], "too risky");
}

TEST_F(GateTest, InvalidCommandsChangeNothing) {
  state.add_approval(
      {3, "Bash", "Bash: x", "00:00:00", ApprovalDecision::allow, ""});  // decided, from a file
  state.save(state_path);
  const std::string saved = read_file(state_path);
  worker->handle_command(ApproveCommand{99, false, "99"});
  worker->handle_command(DenyCommand{3, "no", "3"});
  worker->handle_command(ApproveCommand{ID_OUT_OF_RANGE, false, "123456789012345678901234"});
  worker->handle_command(DenyCommand{0, "", "0"});
  EXPECT_EQ(log_entries(log()),
            (std::vector<std::string>{
                "[错误] #99：无效或已处理的审批编号，命令已忽略",
                "[错误] #3：无效或已处理的审批编号，命令已忽略",
                "[错误] #123456789012345678901234：无效或已处理的审批编号，命令已忽略",
                "[错误] #0：无效或已处理的审批编号，命令已忽略"}));
  EXPECT_EQ(read_file(state_path), saved);
  EXPECT_FALSE(file_exists(workspace + "/status.json"));
}

TEST_F(GateTest, TimeOutDeniesWithInterruptAndFailsTheInstruction) {
  config.approve_timeout_min = 1;
  make_worker();
  worker->gate.approve_timeout = std::chrono::milliseconds(100);  // the slow group waits the minute
  script({{ask({bash("sleep")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("审批 #1 超时"); }));
  EXPECT_TRUE(logged("[错误] 审批 #1 超时（1 分钟），自动拒绝"));
  EXPECT_TRUE(saved_state()["pending_approvals"].empty());
  EXPECT_EQ(status()["state"], "waiting_approval");  // not rewritten on this path
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 失败"); }));
  EXPECT_TRUE(logged("[错误] 指令 #1 失败：权限审批超时，自动拒绝"));
  EXPECT_FALSE(logged("重试"));
  EXPECT_EQ(answer("perm_1")["message"], "审批超时，已自动拒绝");
  EXPECT_EQ(answer("perm_1")["interrupt"], true);
  worker->handle_command(ApproveCommand{1, false, "1"});
  EXPECT_TRUE(logged("[错误] #1：无效或已处理的审批编号，命令已忽略"));
  // A time-out is told as such, and the command that came too late as nothing.
  EXPECT_EQ(events.starting_with("approval"),
            (std::vector<std::string>{"approval requested #1 Bash", "approval timed out #1"}));
}

// Two requests pending at once are kept, shown and decided each on its own: the one decided
// first leaves the list while the other still waits.
TEST_F(GateTest, TwoApprovalsPendingAtOnce) {
  script({{ask({bash("first"), bash("second")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("#2 Bash"); }));
  EXPECT_TRUE(logged("[待审批] #1 Bash: Bash: first\n"));
  EXPECT_EQ(state.approval_seq, 2);
  json shown = status();
  EXPECT_EQ(shown["state"], "waiting_approval");
  ASSERT_EQ(shown["pending_approvals"].size(), 2u) << shown.dump(2);
  EXPECT_EQ(shown["pending_approvals"][0]["id"], 1);
  EXPECT_EQ(shown["pending_approvals"][1]["id"], 2);
  EXPECT_EQ(saved_state()["pending_approvals"].size(), 2u);

  worker->handle_command(ApproveCommand{2, false, "2"});
  ASSERT_TRUE(run_until([&] { return status()["state"] == "working"; }));
  shown = status();
  ASSERT_EQ(shown["pending_approvals"].size(), 1u) << shown.dump(2);
  EXPECT_EQ(shown["pending_approvals"][0]["id"], 1);
  ASSERT_EQ(state.pending_approvals.size(), 1u);
  EXPECT_EQ(state.pending_approvals[0].id, 1);
  EXPECT_EQ(saved_state()["pending_approvals"].size(), 1u);
  ASSERT_TRUE(run_until([&] { return answered("perm_2"); }));
  EXPECT_FALSE(answered("perm_1"));

  worker->handle_command(DenyCommand{1, "", "1"});
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_EQ(answer("perm_2")["behavior"], "allow");
  EXPECT_EQ(answer("perm_1")["behavior"], "deny");
  ASSERT_TRUE(run_until([&] { return status()["state"] == "idle"; }));
  EXPECT_TRUE(status()["pending_approvals"].empty());
  EXPECT_TRUE(saved_state()["pending_approvals"].empty());
}

TEST_F(GateTest, StopWhileWaitingLeavesTheApprovalPending) {
  script({{ask({bash("x")}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("#1 Bash"); }));
  stop();
  // The cancelled callback unregisters its wait when it runs next.
  EXPECT_TRUE(run_until([&] { return worker->gate._approval_futures.empty(); }));
  ASSERT_EQ(saved_state()["pending_approvals"].size(), 1u);
  EXPECT_EQ(saved_state()["pending_approvals"][0]["decision"], "");
  EXPECT_EQ(saved_state()["current"]["id"], 1);
  // A later command is applied but reaches no run.
  worker->handle_command(ApproveCommand{1, false, "1"});
  EXPECT_TRUE(logged("审批 #1 已通过"));
  EXPECT_TRUE(saved_state()["pending_approvals"].empty());
}

// Tool uses the engine ran without a request are logged once their result is back, unless
// the tool is one the run allows anyway. Tool uses and requests meet by the tool-use id.
TEST_F(GateTest, ToolUsesThatRanWithoutAskingAreLogged) {
  state.always_allow.push_back("WebFetch");
  script({{tool_use("toolu_ls", "Bash", {{"command", "ls -la"}}),
           tool_use("toolu_perm_1", "Bash", {{"command", "touch x"}}), ask({bash("touch x")}),
           tool_results({"toolu_perm_1", "toolu_ls"}),
           tool_use("toolu_read", "Read", {{"file_path", "a.txt"}}),
           tool_use("toolu_fetch", "WebFetch", {{"url", "http://x"}}),
           tool_results({"toolu_read", "toolu_fetch", "toolu_unknown"}),
           tool_use("toolu_pwd", "Bash", {{"command", "pwd"}}), tool_results({"toolu_pwd"}),
           tool_results({"toolu_pwd"}),  // a repeated result is reported once
           fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("#1 Bash"); }));
  worker->handle_command(ApproveCommand{1, false, "1"});
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_EQ(log_entries(log()), (std::vector<std::string>{
                                    "[用户] 指令 #1 已受理：task",
                                    "[系统] 开始执行指令 #1",
                                    "[工具] Bash: ls -la",
                                    "[工具] Bash: touch x",
                                    "[待审批] #1 Bash: Bash: touch x",
                                    "[系统] 审批 #1 已通过",
                                    "[系统] 未经审批执行：Bash: ls -la",
                                    "[工具] Read a.txt",
                                    "[工具] WebFetch url=http://x",
                                    "[工具] Bash: pwd",
                                    "[系统] 未经审批执行：Bash: pwd",
                                    "[系统] 指令 #1 完成（共 1 轮）",
                                    "[系统] 用量：1 轮，0.0000 美元，用时 …",
                                }));
}

// Deny rules are handed to the engine and checked again here before anyone is asked; a use a
// deny rule may cover is let through by no allow entry, so a person decides it.
TEST_F(GateTest, DenyRulesRefuseWithoutAskingAndFileRulesAllow) {
  config.config_path = dir.file("config.json");
  write_file(config.config_path, "{}");
  config.deny_rules = {"Bash(curl:*)"};
  config.allow_rules = {"Bash(ls:*)", "Write(src/**)"};
  const engine::Options options = worker->engine_attempt._build_options("p");
  std::vector<std::string> deny = credential_deny_rules(config.config_path, "");
  deny.push_back("Bash(curl:*)");
  EXPECT_EQ(options.disallowed_tools, deny);
  EXPECT_EQ(options.allowed_tools,
            (std::vector<std::string>{"Read", "Glob", "Grep", "LS", "Bash(ls:*)"}));

  config.allow_rules.push_back("Write(/" + workspace + "/**)");
  script({{ask({bash("curl -s http://x")}), ask({bash("ls && curl x")}),
           ask({{{"tool_name", "Write"}, {"input", {{"file_path", "src/a.c"}}}}}),
           fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("#1 Bash"); })) << log();
  EXPECT_EQ(answer("perm_1")["behavior"], "deny");
  EXPECT_EQ(answer("perm_1")["message"], "该操作被拒绝规则 Bash(curl:*) 禁止");
  EXPECT_EQ(answer("perm_1")["interrupt"], false);
  EXPECT_TRUE(logged("[系统] 按拒绝规则 Bash(curl:*) 拒绝：Bash: curl -s http://x\n"));
  EXPECT_TRUE(logged("[待审批] #1 Bash: Bash: ls && curl x"));
  worker->handle_command(ApproveCommand{1, false, "1"});
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_EQ(answer("perm_3")["behavior"], "allow");
  EXPECT_TRUE(logged("[系统] 按允许规则 Write(/" + workspace + "/**) 允许：Write src/a.c\n"));
  EXPECT_EQ(state.approval_seq, 1);
}

// With always_scope "command" an "always" keeps a rule for the command or host approved; what
// no rule holds exactly is asked again; a revoked entry is not kept.
TEST_F(GateTest, ScopedAlwaysKeepsTheApprovedCommandOnly) {
  config.always_scope = AlwaysScope::command;
  config.revoke_always = {"Edit(/" + workspace + "/a.txt)"};
  const json fetch = {{"tool_name", "WebFetch"},
                      {"input", {{"url", "https://Docs.Python.org/3/"}, {"prompt", "p"}}}};
  const json edit = {{"tool_name", "Edit"}, {"input", {{"file_path", "a.txt"}}}};
  script({{ask({bash("touch a.txt")}), ask({bash("touch a.txt")}), ask({bash("touch b.txt")}),
           ask({bash("echo a > x.txt")}), ask({bash("echo a > x.txt")}), ask({fetch}), ask({edit}),
           fake::result(1, "")}});
  queue->push("task");
  start();
  const auto approve_always = [&](std::int64_t id) {
    const std::string shown = "[待审批] #" + std::to_string(id) + " ";
    EXPECT_TRUE(run_until([&] { return logged(shown); })) << log();
    worker->handle_command(ApproveCommand{id, true, std::to_string(id)});
  };
  approve_always(1);  // touch a.txt; the second one passes without asking
  approve_always(2);  // touch b.txt
  approve_always(3);  // echo a > x.txt
  approve_always(4);  // the same again: asked, as no rule holds it
  approve_always(5);  // WebFetch
  approve_always(6);  // Edit, revoked
  ASSERT_TRUE(run_until([&] { return logged("完成"); })) << log();
  EXPECT_EQ(answer("perm_2")["behavior"], "allow");
  EXPECT_EQ(state.always_allow,
            (std::vector<std::string>{"Read", "Glob", "Grep", "LS", "Bash(touch a.txt)",
                                      "Bash(touch b.txt)", "WebFetch(domain:docs.python.org)"}));
  EXPECT_EQ(saved_state()["always_allow"].size(), 7u);
  std::vector<std::string> decisions;
  for (const std::string& entry : log_entries(log()))
    if (entry.starts_with("[系统] ") && !entry.starts_with("[系统] 开始") &&
        !entry.starts_with("[系统] 指令") && !entry.starts_with("[系统] 用量"))
      decisions.push_back(entry);
  EXPECT_EQ(
      decisions,
      (std::vector<std::string>{
          "[系统] 审批 #1 已通过（always，此后不再询问）",
          "[系统] 已添加始终允许规则：Bash(touch a.txt)",
          "[系统] 按允许规则 Bash(touch a.txt) 允许：Bash: touch a.txt",
          "[系统] 审批 #2 已通过（always，此后不再询问）",
          "[系统] 已添加始终允许规则：Bash(touch b.txt)",
          "[系统] 审批 #3 已通过（always，此后不再询问）",
          "[系统] 审批 #3 的操作无法写成精确规则（复合命令、重定向、展开或通配符），仅本次通过，"
          "下次仍会询问",
          "[系统] 审批 #4 已通过（always，此后不再询问）",
          "[系统] 审批 #4 的操作无法写成精确规则（复合命令、重定向、展开或通配符），仅本次通过，"
          "下次仍会询问",
          "[系统] 审批 #5 已通过（always，此后不再询问）",
          "[系统] 已添加始终允许规则：WebFetch(domain:docs.python.org)",
          "[系统] 审批 #6 已通过（always，此后不再询问）",
          "[系统] Edit(/" + workspace + "/a.txt) 已列入 revoke_always，仅本次通过，下次仍会询问",
      }));
}

// Unasked uses that a deny rule covers were refused by the engine; those an allow rule covers
// were allowed; only the rest is reported as having run without approval.
TEST_F(GateTest, AuditNamesDenyRulesAndLeavesAllowRulesOut) {
  config.deny_rules = {"Bash(curl:*)"};
  config.allow_rules = {"Bash(ls:*)"};
  script({{tool_use("toolu_ls", "Bash", {{"command", "ls -la"}}),
           tool_use("toolu_curl", "Bash", {{"command", "curl http://x"}}),
           tool_use("toolu_pwd", "Bash", {{"command", "pwd && ls"}}),
           tool_results({"toolu_ls", "toolu_curl", "toolu_pwd"}), fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  std::vector<std::string> audit;
  for (const std::string& entry : log_entries(log()))
    if (entry.starts_with("[系统] 按") || entry.starts_with("[系统] 未经")) audit.push_back(entry);
  EXPECT_EQ(audit,
            (std::vector<std::string>{"[系统] 按拒绝规则 Bash(curl:*) 拒绝：Bash: curl http://x",
                                      "[系统] 未经审批执行：Bash: pwd && ls"}));
}

// An engine that reports a permission mode other than the default is stopped before its
// first request is answered; every attempt fails the same way.
TEST_F(GateTest, EngineOutsideTheDefaultModeIsStoppedBeforeItsRequest) {
  script({{{{"json",
             {{"type", "system"},
              {"subtype", "init"},
              {"permissionMode", "auto"},
              {"claude_code_version", "2.1.300"}}}},
           ask({bash("echo x > f")}),
           fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 失败"); }));
  EXPECT_TRUE(
      logged("[错误] 指令 #1 失败：EngineUnsupportedError: the engine started in permission "
             "mode \"auto\"; tool approvals would be skipped\n"))
      << log();
  EXPECT_TRUE(logged("执行异常（第 4/5 次）：the engine started in permission mode \"auto\""));
  const json runs = records();
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(MAX_ATTEMPTS));
  for (const json& run : runs) EXPECT_TRUE(run["answers"].empty()) << run.dump();
  EXPECT_EQ(state.approval_seq, 0);
}

}  // namespace
