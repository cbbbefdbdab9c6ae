// The worker through the built daemon with the real engine, offline against the scripted model
// endpoint: replies and turns in the log, one session carried from instruction to instruction,
// the status snapshot, and the credential kept out of everything the daemon writes or prints.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "scripted_endpoint.h"
#include "test_support.h"

using namespace zererir;

namespace {

using e2e::text_reply;
using nlohmann::ordered_json;

// Start of the entry that announces a session. The first test completes it with the first 16
// characters of the session id and "…", and also counts its occurrences to show that resuming
// announces nothing.
const std::string SESSION_ENTRY = "[系统] 会话已建立/续接：";
const std::string GOODBYE = DaemonWorkspace::GOODBYE;

class WorkerEndToEndTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so no test here has to check for the
  // engine itself.
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  }
};

// The log entries from the acceptance of instruction `id` on. The cost in a usage entry is
// the engine's own figure, which its versions may set differently: it stands as "…".
std::vector<std::string> entries_from_acceptance(const DaemonWorkspace& ws, int id) {
  std::vector<std::string> entries = ws.log_entries();
  for (std::string& entry : entries) {
    // Offsets and sizes are in bytes, as is the length of the separator added to them. With a
    // made-up figure, "[系统] 用量：1 轮，0.01" becomes "[系统] 用量：1 轮，…"; an entry without the separator
    // stays as it is.
    const std::size_t turns_end = entry.find(" 轮，");
    if (entry.starts_with("[系统] 用量：") && turns_end != std::string::npos)
      entry.replace(turns_end + std::string(" 轮，").size(), std::string::npos, "…");
  }
  // The text after the number is part of the match, so looking for #1 cannot stop at the
  // acceptance of #10.
  const std::string accepted = "[用户] 指令 #" + std::to_string(id) + " 已受理：";
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->starts_with(accepted)) return {it, entries.end()};
  // An instruction that was never accepted gives an empty list, which the callers' comparison
  // reports as a plain mismatch.
  return {};
}

bool finished(const DaemonWorkspace& ws, int id) {
  // The blank after the number keeps "指令 #1 " from matching "指令 #12 ".
  const std::string prefix = "指令 #" + std::to_string(id) + " ";
  // A failure counts as finished too: a broken run then ends the wait at once and shows up in the
  // assertions on the log, instead of using up the whole timeout.
  return ws.count_starting("[系统] " + prefix + "完成") +
             ws.count_starting("[错误] " + prefix + "失败") >
         0;
}

TEST_F(WorkerEndToEndTest, PlainRepliesAreLoggedAndTheSecondInstructionResumesTheFirstsSession) {
  // One reply per instruction: a plain text reply asks for no tool, so each run needs a single
  // model request. The count of two conversation entries below rests on that.
  const ScriptedEndpoint endpoint(
      ordered_json{{"replies",
                    {text_reply("I will remember the word pineapple.\n\n"),
                     text_reply("The word was pineapple.")}}});
  DaemonWorkspace ws(endpoint, "e2e-worker-key");
  auto daemon = ws.start();
  // Idle has to be seen before the first instruction is appended, as the status trail checked at
  // the end begins with it.
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; })) << daemon->err();

  ws.append_instruction("Remember the word pineapple.");
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "working"; })) << daemon->err();
  const ordered_json working = ws.status();
  // The instruction being carried out stands in "current" with its number and text; it has left
  // the queue, which is therefore empty.
  EXPECT_EQ(working["current"], "指令 #1：Remember the word pineapple.");
  EXPECT_EQ(working["queue"], ordered_json::array());
  ASSERT_TRUE(ws.wait_for([&] { return finished(ws, 1); })) << ws.log();
  // The log entry and the status are separate outputs, so the end of the run in the one does not
  // prove the other is up to date. The saved state is read once both agree.
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));

  const ordered_json first_state = ws.saved_state();
  ASSERT_TRUE(first_state["session_id"].is_string()) << first_state.dump(2);
  const std::string session = first_state["session_id"];
  // The id is used again in full against the second state, and cut to 16 characters for the
  // expected log entry.
  ASSERT_EQ(session.size(), 36u) << session;
  ASSERT_TRUE(first_state["session_started"].is_string());
  EXPECT_EQ(first_state["current"], nullptr);
  // Trailing blank lines of a reply are not logged.
  EXPECT_EQ(
      entries_from_acceptance(ws, 1),
      (std::vector<std::string>{
          "[用户] 指令 #1 已受理：Remember the word pineapple.", "[系统] 开始执行指令 #1",
          "[回复] I will remember the word pineapple.", SESSION_ENTRY + session.substr(0, 16) + "…",
          "[系统] 指令 #1 完成（共 1 轮）", "[系统] 用量：1 轮，…"}));

  ws.append_instruction("Which word was it?");
  ASSERT_TRUE(ws.wait_for([&] { return finished(ws, 2); })) << ws.log();
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));

  // The session id did not change, so nothing new is recorded or logged.
  EXPECT_EQ(entries_from_acceptance(ws, 2),
            (std::vector<std::string>{"[用户] 指令 #2 已受理：Which word was it?",
                                      "[系统] 开始执行指令 #2", "[回复] The word was pineapple.",
                                      "[系统] 指令 #2 完成（共 1 轮）", "[系统] 用量：1 轮，…"}));
  // Counted over the whole log, unlike the comparison above, which starts at the acceptance of #2.
  EXPECT_EQ(ws.count_starting(SESSION_ENTRY), 1u) << ws.log();
  const ordered_json second_state = ws.saved_state();
  EXPECT_EQ(second_state["session_id"], session);
  EXPECT_EQ(second_state["session_started"], first_state["session_started"]);

  // The second run's conversation carries the first one.
  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 2u);
  // Serialised to text so that a phrase is found at whatever depth of the messages the engine puts
  // it.
  const std::string first_history = conversation[0]["body"]["messages"].dump();
  const std::string second_history = conversation[1]["body"]["messages"].dump();
  // The counter-check: if the first request already held the second question, finding it in the
  // second one would prove nothing about order.
  EXPECT_EQ(first_history.find("Which word was it?"), std::string::npos) << first_history;
  for (const char* said : {"Remember the word pineapple.", "I will remember the word pineapple.",
                           "Which word was it?"})
    EXPECT_NE(second_history.find(said), std::string::npos) << said << " in " << second_history;
  for (const auto& request : conversation) EXPECT_EQ(request["body"]["model"], e2e::MODEL);

  // Two full rounds from idle through working and back; a state skipped or reported twice in a row
  // would change this list.
  EXPECT_EQ(ws.status_trail(),
            (std::vector<std::string>{"idle", "working", "idle", "working", "idle"}));

  // SIGINT asks for an orderly stop, which means exit status 0 and the goodbye as the very last
  // log entry.
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ws.log_entries().back(), GOODBYE);
}

TEST_F(WorkerEndToEndTest, TheCredentialReachesOnlyTheEngine) {
  // A value that would not turn up by chance, so a hit in any searched text can only be the
  // credential.
  const std::string key = "zz-e2e-credential-4f9b1c7d2a";
  const ScriptedEndpoint endpoint(ordered_json{{"replies", {text_reply("Nothing to hide here.")}}});
  DaemonWorkspace ws(endpoint, key);
  auto daemon = ws.start();
  ws.append_instruction("Say something.");
  ASSERT_TRUE(ws.wait_for([&] { return finished(ws, 1); })) << ws.log();
  EXPECT_TRUE(ws.logged("[系统] 指令 #1 完成（共 1 轮）")) << ws.log();
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  // The daemon has to be gone before its files are collected; what it writes while stopping is
  // then searched as well.
  ASSERT_EQ(result.exit_status, 0) << result.err;

  // It did reach the engine, which sent it to the endpoint.
  EXPECT_NE(endpoint.record_text().find(e2e::credential_digest(key)), std::string::npos);

  std::vector<std::pair<std::string, std::string>> written = ws.workspace_files();
  std::vector<std::string> names;
  for (const auto& [path, content] : written) names.push_back(path);
  // Guards the search below against passing for want of anything to search: the four known files
  // must be among those collected.
  for (const char* name : {"output.log", "status.json", ".state.json", "instructions.md"})
    EXPECT_NE(std::find(names.begin(), names.end(), ws.file(name)), names.end()) << name;
  // The two output streams join the list under descriptive names, so one loop searches them like
  // the files and names the place of a hit.
  written.emplace_back("the daemon's standard output", result.out);
  written.emplace_back("the daemon's standard error", result.err);
  for (const auto& [where, content] : written)
    EXPECT_EQ(content.find(key), std::string::npos) << "the credential is in " << where;
}

// The self-check runs the configured engine and accepts its version.
TEST_F(WorkerEndToEndTest, SelfCheckAcceptsTheEngine) {
  // No reply is scripted, since the check is about the executable and not about a conversation.
  const ScriptedEndpoint endpoint(ordered_json{{"replies", ordered_json::array()}});
  DaemonWorkspace ws(endpoint, "e2e-worker-key");
  const ProcessResult result = ws.check();
  // The line breaks on both sides make this match a whole line, so the path must be exactly the
  // configured one with nothing after it.
  EXPECT_NE(result.out.find("\n[OK] 引擎 CLI 可执行：" + e2e::engine_exe() + "\n"),
            std::string::npos)
      << result.out << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
}

}  // namespace
