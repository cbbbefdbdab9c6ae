// Approvals decided through instructions.md while the built daemon runs the scripted fake
// engine, which, unlike the real one, can ask about several tool uses before any answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using nlohmann::ordered_json;

constexpr std::size_t TIMESTAMP_WIDTH = 22;  // "[YYYY-MM-DD HH:MM:SS] "

ordered_json bash(const std::string& command) {
  return {{"tool_name", "Bash"}, {"input", {{"command", command}}}};
}

TEST(DaemonGateTest, TwoApprovalsPendingAtOnceAreDecidedEachForItsOwnToolUse) {
  TempDir dir;
  const std::string workspace = dir.file("ws");
  std::filesystem::create_directory(workspace);
  const std::string config = write_config(
      dir.path(), workspace,
      R"("cli_path": ")" + std::string(FAKE_ENGINE_EXE) + R"(", "debounce_seconds": 0)");
  const ordered_json steps = {
      {{"ask", {bash("echo first"), bash("echo second")}}},
      {{"result",
        {{"subtype", "success"}, {"is_error", false}, {"num_turns", 1}, {"result", "done"}}}}};
  write_file(dir.file("scenario.json"),
             ordered_json{{"record", dir.file("record.json")}, {"steps", steps}}.dump());

  const auto parse = [](const std::string& path) {
    ordered_json document = ordered_json::parse(read_file(path), nullptr, false);
    return document.is_discarded() ? ordered_json() : document;
  };
  const auto status = [&] { return parse(workspace + "/status.json"); };
  const auto answers = [&] {
    const ordered_json record = parse(dir.file("record.json"));
    return record.is_array() ? record[0]["answers"] : ordered_json::object();
  };
  const auto logged = [&](const std::string& entry) {
    std::istringstream log(read_file(workspace + "/output.log"));
    for (std::string line; std::getline(log, line);)
      if (line.size() > TIMESTAMP_WIDTH && line.substr(TIMESTAMP_WIDTH) == entry) return true;
    return false;
  };
  const std::string instructions = workspace + "/instructions.md";

  auto daemon = std::make_unique<BackgroundProcess>(
      ZERERIR_EXE, std::vector<std::string>{"--config", config},
      std::vector<std::string>{"FAKE_ENGINE_SCENARIO=" + dir.file("scenario.json")});
  const InterruptAtScopeExit stop_daemon(daemon);
  ASSERT_TRUE(wait_until([&] { return file_exists(instructions); })) << daemon->err();
  append_file(instructions, "run both\n---\n");
  ASSERT_TRUE(wait_until([&] { return logged("[待审批] #2 Bash: Bash: echo second"); }))
      << read_file(workspace + "/output.log") << daemon->err();
  EXPECT_TRUE(logged("[待审批] #1 Bash: Bash: echo first"));
  // The request is logged first, then shown in status.json.
  ASSERT_TRUE(wait_until([&] { return status()["pending_approvals"].size() == 2; }));
  ordered_json shown = status();
  EXPECT_EQ(shown["state"], "waiting_approval");
  ASSERT_EQ(shown["pending_approvals"].size(), 2u) << shown.dump(2);
  EXPECT_EQ(shown["pending_approvals"][0]["id"], 1);
  EXPECT_EQ(shown["pending_approvals"][1]["id"], 2);

  // The second is decided first: "working", while the first is still listed and waits.
  append_file(instructions, "@approve 2\n");
  ASSERT_TRUE(wait_until([&] { return answers().contains("perm_2"); }));
  EXPECT_TRUE(logged("[系统] 审批 #2 已通过"));
  EXPECT_EQ(answers()["perm_2"]["response"]["behavior"], "allow");
  EXPECT_EQ(answers()["perm_2"]["response"]["updatedInput"], bash("echo second")["input"]);
  ASSERT_TRUE(wait_until([&] { return status()["state"] == "working"; }));
  shown = status();
  ASSERT_EQ(shown["pending_approvals"].size(), 1u) << shown.dump(2);
  EXPECT_EQ(shown["pending_approvals"][0]["id"], 1);
  EXPECT_FALSE(answers().contains("perm_1"));
  EXPECT_EQ(parse(workspace + "/.state.json")["pending_approvals"].size(), 1u);

  append_file(instructions, "@deny 1 not this one\n");
  ASSERT_TRUE(wait_until([&] { return logged("[系统] 指令 #1 完成（共 1 轮）"); }))
      << read_file(workspace + "/output.log");
  EXPECT_TRUE(logged("[系统] 审批 #1 已拒绝：not this one"));
  const ordered_json first = answers()["perm_1"]["response"];
  EXPECT_EQ(first["behavior"], "deny");
  EXPECT_EQ(first["message"], "not this one");
  EXPECT_EQ(first["interrupt"], false);
  ASSERT_TRUE(wait_until([&] { return status()["state"] == "idle"; }));
  EXPECT_TRUE(status()["pending_approvals"].empty());

  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
