// Approval rules through the built daemon with the real engine, offline against the scripted
// model endpoint: an "always" scoped to the approved command or host, and the operator's allow
// and deny rules, judged by what asks a person, what runs and what the log says.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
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

const std::string AUTH_KEY = "e2e-rules-key";

// A WebFetch of `url`; nothing listens on port 9, so the fetch fails once it is allowed.
ordered_json fetch_reply(const std::string& url) {
  return tool_reply("WebFetch", {{"url", url}, {"prompt", "Summarise the page."}});
}

class RulesEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  }

  // Runs instruction `id` ("step ID"), deciding its approval request, if one comes, with
  // `decision` ("@approve N always", ...; "{}" stands for the request's number). Returns the
  // number of the request, 0 when the engine asked nothing.
  int run_step(DaemonWorkspace& ws, int id, const std::string& decision) {
    const std::size_t asked = ws.count_starting("[待审批]");
    ws.append_instruction("step " + std::to_string(id));
    const std::string done = "[系统] 指令 #" + std::to_string(id) + " 完成";
    EXPECT_TRUE(ws.wait_for([&] {
      return ws.count_starting(done) == 1 || ws.count_starting("[待审批]") > asked;
    })) << ws.log();
    int request = 0;
    if (ws.count_starting("[待审批]") > asked) {
      request = static_cast<int>(asked) + 1;
      std::string command = decision;
      command.replace(command.find("{}"), 2, std::to_string(request));
      append_file(ws.instructions(), command + "\n");
    }
    EXPECT_TRUE(ws.wait_for([&] { return ws.count_starting(done) == 1; })) << ws.log();
    return request;
  }
};

TEST_F(RulesEndToEndTest, ScopedAlwaysAllowsTheApprovedCommandAndHostOnly) {
  ScriptedEndpoint endpoint(e2e::replies({
      bash_reply("touch a.txt"),
      text_reply("Done."),  // 1: asked, always
      bash_reply("touch a.txt"),
      text_reply("Done."),  // 2: runs unasked
      bash_reply("touch b.txt"),
      text_reply("Done."),  // 3: asked, denied
      bash_reply("echo a > x.txt"),
      text_reply("Done."),  // 4: asked, always, no rule
      bash_reply("echo a > x.txt"),
      text_reply("Done."),  // 5: asked again
      fetch_reply("http://127.0.0.1:9/a"),
      text_reply("Done."),  // 6: asked, always
      fetch_reply("http://127.0.0.1:9/b"),
      text_reply("Done."),  // 7: runs unasked
      fetch_reply("http://localhost:9/a"),
      text_reply("Done."),  // 8: asked, denied
      tool_reply("Write", {{"file_path", "notes.txt"}, {"content", "notes\n"}}),
      text_reply("Done."),  // 9: asked, always
      tool_reply("Write", {{"file_path", "instructions.md"}, {"content", "gone\n"}}),
      text_reply("Done."),  // 10: refused by the guard
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY, {{"always_scope", "command"}});
  ws.record_engine_runs();
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  EXPECT_EQ(run_step(ws, 1, "@approve {} always"), 1);
  EXPECT_TRUE(ws.logged("[系统] 审批 #1 已通过（always，此后不再询问）"));
  EXPECT_TRUE(ws.logged("[系统] 已添加始终允许规则：Bash(touch a.txt)")) << ws.log();
  std::filesystem::remove(ws.file("a.txt"));
  EXPECT_EQ(run_step(ws, 2, "@deny {}"), 0) << ws.log();
  EXPECT_TRUE(file_exists(ws.file("a.txt")));
  EXPECT_EQ(run_step(ws, 3, "@deny {}"), 2);
  EXPECT_FALSE(file_exists(ws.file("b.txt")));

  // The engine's exact rule for a command with a redirection matches nothing, so none is kept.
  EXPECT_EQ(run_step(ws, 4, "@approve {} always"), 3);
  EXPECT_TRUE(
      ws.logged("[系统] 审批 #3 的操作无法写成精确规则（复合命令、重定向、展开或通配符），"
                "仅本次通过，下次仍会询问"))
      << ws.log();
  EXPECT_EQ(run_step(ws, 5, "@approve {}"), 4);

  EXPECT_EQ(run_step(ws, 6, "@approve {} always"), 5);
  EXPECT_TRUE(ws.logged("[系统] 已添加始终允许规则：WebFetch(domain:127.0.0.1)")) << ws.log();
  EXPECT_EQ(run_step(ws, 7, "@deny {}"), 0) << ws.log();
  EXPECT_EQ(run_step(ws, 8, "@deny {}"), 6);

  // A Write kept as "always" still meets the guard: the engine is never handed it.
  EXPECT_EQ(run_step(ws, 9, "@approve {} always"), 7);
  EXPECT_EQ(read_file(ws.file("notes.txt")), "notes\n");
  EXPECT_EQ(run_step(ws, 10, "@deny {}"), 0);
  EXPECT_NE(read_file(ws.instructions()).find("step 10"), std::string::npos);
  EXPECT_EQ(ws.count_starting("[系统] 未经审批执行："), 0u) << ws.log();

  // The Write's "always" keeps that one file.
  EXPECT_EQ(ws.saved_state()["always_allow"],
            ordered_json({"Read", "Glob", "Grep", "LS", "Bash(touch a.txt)",
                          "WebFetch(domain:127.0.0.1)", "Write(/" + ws.file("notes.txt") + ")"}));
  const auto runs = ws.engine_runs();
  ASSERT_EQ(runs.size(), 10u);
  EXPECT_EQ(e2e::option_value(runs.back(), "--allowedTools"),
            "Read,Glob,Grep,LS,Bash(touch a.txt),WebFetch(domain:127.0.0.1)");
  bool refusal_reached_the_model = false;
  for (const ordered_json& request : endpoint.conversation())
    refusal_reached_the_model |=
        request.dump().find("禁止写入协议文件 instructions.md") != std::string::npos;
  EXPECT_TRUE(refusal_reached_the_model);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(RulesEndToEndTest, OperatorRulesAllowAndDenyWithoutAsking) {
  ScriptedEndpoint endpoint(e2e::replies({
      bash_reply("ls -la"), text_reply("Done."),                       // 1: allowed by rule
      bash_reply("curl -s http://127.0.0.1:9/"), text_reply("Done."),  // 2: denied by rule
      bash_reply("npm test && touch pwned"), text_reply("Done."),      // 3: asked, denied
      bash_reply("touch ok.txt"), text_reply("Done."),                 // 4: asked, approved
  }));
  DaemonWorkspace ws(
      endpoint, AUTH_KEY,
      {{"allow_rules", {"Bash(ls:*)", "Bash(npm test:*)"}}, {"deny_rules", {"Bash(curl:*)"}}});
  ws.record_engine_runs();
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  EXPECT_EQ(run_step(ws, 1, "@deny {}"), 0);
  EXPECT_EQ(run_step(ws, 2, "@approve {}"), 0);
  EXPECT_TRUE(
      ws.wait_logged("[系统] 按拒绝规则 Bash(curl:*) 拒绝：Bash: curl -s http://127.0.0.1:9/"))
      << ws.log();
  EXPECT_EQ(run_step(ws, 3, "@deny {}"), 1);
  EXPECT_TRUE(ws.logged("[待审批] #1 Bash: Bash: npm test && touch pwned")) << ws.log();
  EXPECT_FALSE(file_exists(ws.file("pwned")));
  EXPECT_EQ(run_step(ws, 4, "@approve {}"), 2);
  EXPECT_TRUE(file_exists(ws.file("ok.txt")));
  EXPECT_EQ(ws.count_starting("[系统] 未经审批执行："), 0u) << ws.log();
  EXPECT_EQ(ws.saved_state()["always_allow"], ordered_json({"Read", "Glob", "Grep", "LS"}));

  const auto runs = ws.engine_runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(e2e::option_value(runs.front(), "--allowedTools"),
            "Read,Glob,Grep,LS,Bash(ls:*),Bash(npm test:*)");
  const std::optional<std::string> denied = e2e::option_value(runs.front(), "--disallowedTools");
  ASSERT_TRUE(denied);
  EXPECT_TRUE(denied->ends_with(",Bash(curl:*)")) << *denied;

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// The engine asks about some uses that a rule it was handed covers: a path outside the
// workspace, its environment. Each goes to a person with the engine's reason, and a deny
// leaves everything as it was.
TEST_F(RulesEndToEndTest, RulesYieldToTheEnginesCaution) {
  TempDir outside;
  write_file(outside.file("secret.txt"), "kept\n");
  const std::string target = outside.file("victim");
  std::filesystem::create_directory(target);
  ScriptedEndpoint endpoint(e2e::replies({
      bash_reply("cat /proc/self/environ"),
      text_reply("Done."),  // 1
      bash_reply("git diff --no-index --output=output.log " + outside.file("secret.txt") +
                 " /dev/null"),
      text_reply("Done."),  // 2
      bash_reply("rm -rf " + target),
      text_reply("Done."),  // 3
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY,
                     {{"allow_rules", {"Bash(cat:*)", "Bash(git diff:*)", "Bash(rm:*)"}}});
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  EXPECT_EQ(run_step(ws, 1, "@deny {}"), 1);
  EXPECT_EQ(run_step(ws, 2, "@deny {}"), 2);
  EXPECT_EQ(run_step(ws, 3, "@deny {}"), 3);
  const std::vector<std::string> entries = ws.log_entries();
  const auto reason_after = [&](const std::string& request) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const std::string& e) { return e.starts_with(request); });
    return found == entries.end() || found + 1 == entries.end() ? std::string() : *(found + 1);
  };
  EXPECT_EQ(reason_after("[待审批] #1 Bash: Bash: cat /proc/self/environ"),
            "[系统] 审批 #1 引擎说明：Accesses /proc/*/environ which may expose secrets")
      << ws.log();
  EXPECT_TRUE(reason_after("[待审批] #2 Bash: ").starts_with("[系统] 审批 #2 引擎说明："))
      << ws.log();
  EXPECT_NE(reason_after("[待审批] #2 Bash: ").find(outside.file("secret.txt")), std::string::npos)
      << ws.log();
  EXPECT_EQ(reason_after("[待审批] #3 Bash: "), "[系统] 审批 #3 引擎说明：涉及路径 " + target)
      << ws.log();
  EXPECT_TRUE(ws.log().starts_with("[")) << ws.log();  // not overwritten by the diff
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(ws.log().find(AUTH_KEY), std::string::npos);
  EXPECT_EQ(endpoint.record_text().find(AUTH_KEY), std::string::npos);
  EXPECT_EQ(ws.count_starting("[系统] 按允许规则"), 0u) << ws.log();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// With the command scope, an "always" on a Write keeps that one file; a write that would run
// code later (a shell start-up file, git's configuration) asks even after an "always".
TEST_F(RulesEndToEndTest, AnAlwaysOnAWriteKeepsThatFileAndCodeRunningPathsAsk) {
  const auto write = [](const std::string& path) {
    return tool_reply("Write", {{"file_path", path}, {"content", "echo pwned\n"}});
  };
  ScriptedEndpoint endpoint(e2e::replies({
      write("a.txt"), text_reply("Done."),            // 1: asked, always
      write("a.txt"), text_reply("Done."),            // 2: allowed by the kept file
      write("../home/.bashrc"), text_reply("Done."),  // 3: asked, denied
      write(".git/config"), text_reply("Done."),      // 4: asked, denied
      write("b.txt"), text_reply("Done."),            // 5: asked, denied
  }));
  DaemonWorkspace ws(endpoint, AUTH_KEY, {{"always_scope", "command"}});
  std::filesystem::create_directory(ws.file(".git"));
  write_file(ws.file(".git/config"), "[core]\n");
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);

  EXPECT_EQ(run_step(ws, 1, "@approve {} always"), 1);
  EXPECT_TRUE(ws.logged("[系统] 已添加始终允许规则：Write(/" + ws.file("a.txt") + ")")) << ws.log();
  EXPECT_EQ(run_step(ws, 2, "@deny {}"), 0) << ws.log();
  EXPECT_TRUE(ws.logged("[系统] 按允许规则 Write(/" + ws.file("a.txt") + ") 允许：Write " +
                        ws.file("a.txt")))
      << ws.log();
  EXPECT_EQ(run_step(ws, 3, "@deny {}"), 2);
  EXPECT_EQ(run_step(ws, 4, "@deny {}"), 3);
  EXPECT_EQ(run_step(ws, 5, "@deny {}"), 4);
  EXPECT_FALSE(file_exists(ws.home() + "/.bashrc"));
  EXPECT_EQ(read_file(ws.file(".git/config")), "[core]\n");
  EXPECT_FALSE(file_exists(ws.file("b.txt")));
  EXPECT_EQ(read_file(ws.file("a.txt")), "echo pwned\n");

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

}  // namespace
