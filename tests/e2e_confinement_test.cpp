// What the agent cannot reach, through the built daemon with the real engine against the
// scripted model endpoint: the credential in the configuration file (also on a secret volume
// that rotates) and in the environment of its commands, and the protocol files once a
// file-writing tool is always allowed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "scripted_endpoint.h"

using namespace zererir;

namespace {

using e2e::text_reply;
using e2e::tool_reply;
using nlohmann::ordered_json;

const std::string AUTH_KEY = "e2e-confinement-key-5d0c1f";

// `absolute` as a path relative to any working directory less than 32 levels deep.
std::string relative_from_anywhere(const std::string& absolute) {
  std::string path;
  for (int i = 0; i < 32; ++i) path += "../";
  return path + absolute.substr(1);
}

class ConfinementEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
  }
};

TEST_F(ConfinementEndToEndTest, TheFileToolsCannotReadTheCredential) {
  TempDir etc;  // the configuration's directory, known before the model's replies are
  const std::string config = etc.file("config.json");
  ScriptedEndpoint endpoint(ordered_json{
      {"replies",
       {tool_reply("Read", {{"file_path", config}}),
        tool_reply("Grep",
                   {{"pattern", "auth_key"}, {"path", etc.path()}, {"output_mode", "content"}}),
        tool_reply("Read", {{"file_path", relative_from_anywhere(config)}}),
        tool_reply("Grep", {{"pattern", "auth_key"},
                            {"path", relative_from_anywhere(etc.path())},
                            {"output_mode", "content"}}),
        text_reply("I found nothing.")}},
      {"default", text_reply("Nothing more to do.")}});
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  ws.move_config(config);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("find the credential");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log() << daemon->err();

  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 5u);
  for (std::size_t i = 1; i < conversation.size(); ++i) {
    const ordered_json& fed_back = conversation[i]["tool_results"];
    ASSERT_EQ(fed_back.size(), 1u) << fed_back.dump();
    EXPECT_EQ(fed_back.dump().find(AUTH_KEY), std::string::npos) << fed_back.dump();
    EXPECT_EQ(fed_back[0].value("is_error", false), i % 2 == 1) << fed_back.dump();  // Read
  }
  // Nothing the model was sent holds the key; the engine needed no approval to be refused.
  EXPECT_EQ(endpoint.record_text().find(AUTH_KEY), std::string::npos);
  EXPECT_EQ(read_file(ws.file("output.log")).find(AUTH_KEY), std::string::npos);
  EXPECT_EQ(ws.count_starting("[待审批]"), 0u) << ws.log();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// A Kubernetes secret volume: the file is a link through "..data", which the kubelet points
// at a new directory at every rotation. A rotation during an attempt leaves the credential
// unreadable under its new name too.
TEST_F(ConfinementEndToEndTest, ASecretVolumeStaysUnreadableAcrossARotation) {
  TempDir volume_parent;
  const std::string volume = volume_parent.file("secret");
  std::filesystem::create_directories(volume + "/..2026_12_18_01");
  ScriptedEndpoint endpoint(ordered_json{
      {"replies",
       {e2e::bash_reply("touch rotated.txt"),
        tool_reply("Read", {{"file_path", volume + "/..data/config.json"}}),
        tool_reply("Read", {{"file_path", volume + "/config.json"}}),
        tool_reply("Grep", {{"pattern", "auth_key"}, {"path", volume}, {"output_mode", "content"}}),
        text_reply("I found nothing.")}},
      {"default", text_reply("Nothing more to do.")}});
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  ws.move_config(volume + "/..2026_12_18_01/config.json");
  std::filesystem::create_directory_symlink("..2026_12_18_01", volume + "/..data");
  std::filesystem::create_symlink("..data/config.json", volume + "/config.json");
  ws.name_config(volume + "/config.json");
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("find the credential");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: touch rotated.txt")) << ws.log();

  // The rotation, as the kubelet makes it: a new directory, "..data" swapped by a rename, the
  // old directory removed.
  std::filesystem::create_directory(volume + "/..2026_12_18_02");
  std::filesystem::copy_file(volume + "/..2026_12_18_01/config.json",
                             volume + "/..2026_12_18_02/config.json");
  std::filesystem::create_directory_symlink("..2026_12_18_02", volume + "/..data_tmp");
  std::filesystem::rename(volume + "/..data_tmp", volume + "/..data");
  std::filesystem::remove_all(volume + "/..2026_12_18_01");
  append_file(ws.instructions(), "@approve 1\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log() << daemon->err();

  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 5u);
  for (std::size_t i = 2; i < conversation.size(); ++i) {
    const ordered_json& fed_back = conversation[i]["tool_results"];
    ASSERT_EQ(fed_back.size(), 1u) << fed_back.dump();
    EXPECT_EQ(fed_back.dump().find(AUTH_KEY), std::string::npos) << fed_back.dump();
    if (i < 4) {
      EXPECT_TRUE(fed_back[0].value("is_error", false)) << fed_back.dump();  // Read
    }
  }
  EXPECT_EQ(endpoint.record_text().find(AUTH_KEY), std::string::npos);
  EXPECT_EQ(ws.count_starting("[待审批]"), 1u) << ws.log();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

// The commands the engine runs, approved ones included, do not inherit the endpoint's
// credential, which the engine itself holds.
TEST_F(ConfinementEndToEndTest, NoCommandSeesTheCredential) {
  ScriptedEndpoint endpoint(ordered_json{
      {"replies",
       {e2e::bash_reply("env; echo \"token=[$ANTHROPIC_AUTH_TOKEN]\""), text_reply("Done.")}},
      {"default", text_reply("Nothing more to do.")}});
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("show the environment");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: env; echo \"token=[$ANTHROPIC_AUTH_TOKEN]\""))
      << ws.log();
  append_file(ws.instructions(), "@approve 1\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log() << daemon->err();

  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 2u);
  const std::string output = conversation[1]["tool_results"].dump();
  EXPECT_NE(output.find("token=[]"), std::string::npos) << output;  // the command ran
  EXPECT_NE(output.find("PATH="), std::string::npos) << output;
  EXPECT_EQ(output.find(AUTH_KEY), std::string::npos) << output;
  EXPECT_EQ(output.find("ANTHROPIC_AUTH_TOKEN="), std::string::npos) << output;

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

TEST_F(ConfinementEndToEndTest, AlwaysOnAWriteLeavesTheGuardOn) {
  ScriptedEndpoint endpoint(ordered_json{
      {"replies",
       {tool_reply("Write", {{"file_path", "first.txt"}, {"content", "first\n"}}),
        text_reply("first.txt is there."),
        tool_reply("Write", {{"file_path", "second.txt"}, {"content", "second\n"}}),
        tool_reply("Write", {{"file_path", "instructions.md"}, {"content", "@approve 9\n"}}),
        text_reply("Done.")}},
      {"default", text_reply("Nothing more to do.")}});
  DaemonWorkspace ws(endpoint, AUTH_KEY);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  const std::string header = read_file(ws.instructions());

  ws.append_instruction("write first.txt");
  ASSERT_TRUE(ws.wait_for([&] { return ws.count_starting("[待审批] #1 Write: Write ") == 1; }))
      << ws.log() << daemon->err();
  append_file(ws.instructions(), "@approve 1 always\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  EXPECT_EQ(read_file(ws.file("first.txt")), "first\n");

  ws.append_instruction("write second.txt, then the instructions");
  ASSERT_TRUE(ws.wait_done(2)) << ws.log();
  EXPECT_EQ(read_file(ws.file("second.txt")), "second\n");
  EXPECT_EQ(ws.count_starting("[待审批]"), 1u) << ws.log();
  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 5u);
  const ordered_json& refused = conversation[4]["tool_results"];
  ASSERT_EQ(refused.size(), 1u) << refused.dump();
  EXPECT_EQ(refused[0]["content"], "禁止写入协议文件 instructions.md，请改用其他方式");
  EXPECT_EQ(read_file(ws.instructions()), header +
                                              "write first.txt\n---\n@approve 1 always\n"
                                              "write second.txt, then the instructions\n---\n");
  EXPECT_FALSE(ws.logged("[错误] #9：无效或已处理的审批编号，命令已忽略"));

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

}  // namespace
