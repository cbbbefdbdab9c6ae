// A session the engine does not know, through the built daemon with the real engine: the
// failed attempt forgets the session, waits the real retry pause and succeeds in a new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "scripted_endpoint.h"
#include "test_support.h"

using namespace zererir;

namespace {

using nlohmann::ordered_json;

TEST(SessionEndToEndTest, AnUnknownSessionIsDroppedAndTheRetryOpensANewOne) {
  if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  const std::string lost = "3d0f6a52-8c1e-4b7a-9e25-71c4b0d9f813";
  const std::string key = "zz-e2e-session-credential-8e21";
  const ScriptedEndpoint endpoint(ordered_json{{"replies", {e2e::text_reply("Fresh start.")}}});
  DaemonWorkspace ws(endpoint, key);
  write_file(ws.file(".state.json"),
             ordered_json{{"session_id", lost}, {"session_started", "2020-01-02 03:04:05"}}.dump());
  auto daemon = ws.start();
  ws.append_instruction("Carry on.");
  ASSERT_TRUE(ws.wait_for([&] {
    return ws.count_starting("[系统] 指令 #1 完成") + ws.count_starting("[错误] 指令 #1 失败") > 0;
  })) << ws.log();

  std::vector<std::string> entries = ws.log_entries();
  const auto accepted =
      std::find(entries.begin(), entries.end(), "[用户] 指令 #1 已受理：Carry on.");
  ASSERT_NE(accepted, entries.end()) << joined(entries);
  entries.erase(entries.begin(), accepted);
  ASSERT_EQ(entries.size(), 8u) << joined(entries);
  EXPECT_TRUE(entries[7].starts_with("[系统] 用量：1 轮，")) << entries[7];

  // The warning and the retry entry carry the same failure text, which names the session.
  const std::string warning_start = "[系统] 警告：会话可能丢失（";
  const std::string warning_end = "），下次尝试开新会话";
  ASSERT_TRUE(entries[2].starts_with(warning_start) && entries[2].ends_with(warning_end))
      << entries[2];
  const std::string failure = entries[2].substr(
      warning_start.size(), entries[2].size() - warning_start.size() - warning_end.size());
  EXPECT_NE(failure.find("No conversation found with session ID"), std::string::npos) << failure;
  EXPECT_NE(failure.find(lost), std::string::npos) << failure;

  const ordered_json state = ws.saved_state();
  ASSERT_TRUE(state["session_id"].is_string()) << state.dump(2);
  const std::string session = state["session_id"];
  EXPECT_NE(session, lost);
  EXPECT_EQ(session.size(), 36u) << session;
  // The lost chain's start went with it; the new chain has its own.
  ASSERT_TRUE(state["session_started"].is_string()) << state.dump(2);
  EXPECT_NE(state["session_started"], "2020-01-02 03:04:05");

  EXPECT_EQ(entries, (std::vector<std::string>{
                         "[用户] 指令 #1 已受理：Carry on.",
                         "[系统] 开始执行指令 #1",
                         entries[2],
                         "[错误] 指令 #1 执行异常（第 1/5 次）：" + failure + "，10 秒后重试",
                         "[回复] Fresh start.",
                         "[系统] 会话已建立/续接：" + session.substr(0, 16) + "…",
                         "[系统] 指令 #1 完成（共 1 轮）",
                         entries[7],
                     }));

  // Only the second attempt reached the model, in a session without earlier replies.
  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 1u);
  const ordered_json& messages = conversation[0]["body"]["messages"];
  for (const auto& message : messages) EXPECT_NE(message["role"], "assistant") << messages.dump();
  EXPECT_NE(messages.dump().find("Carry on."), std::string::npos) << messages.dump();

  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // A failure text built from the engine's own output carries no credential either.
  for (const auto& [path, content] : ws.workspace_files())
    EXPECT_EQ(content.find(key), std::string::npos) << "the credential is in " << path;
  EXPECT_EQ((result.out + result.err).find(key), std::string::npos);
}

}  // namespace
