// A configuration that sets no limit and no approval rule, through the built daemon and the
// fake engine: the engine's command line, .state.json and status.json are exactly what a
// daemon without limits or rules wrote, and output.log only gains the usage entries.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "test_support.h"

using namespace zererir;

namespace {

using nlohmann::ordered_json;

// `text` with each "{{NAME}}" replaced by its value.
std::string filled(std::string text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  // Each value is substituted in the order given, so text brought in by one value is still
  // searched for the marks of the values after it.
  for (const auto& [name, value] : values) {
    const std::string mark = "{{" + name + "}}";
    // The search starts again from the beginning after each replacement, until the mark is gone. A
    // value that contained its own mark would therefore never let this loop end. With INODE set to
    // 42, "inode": {{INODE}} becomes "inode": 42.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), value);
  }
  return text;
}

TEST(DaemonLimitsTest, WithoutLimitsTheEngineLineStateAndStatusAreUnchanged) {
  DaemonWorkspace ws(ordered_json{{"debounce_seconds", 0}});
  // One inner list serves each engine start: the first run needs an approval for Bash, and the
  // second only returns a result, under the same session id.
  ws.use_fake_engine({{"runs",
                       {{fake::text("hello"), fake::ask({fake::bash("ls")}),
                         fake::result(2, "sess-unchanged", false, 0.0123)},
                        // The resumed run reports the session's whole cost, as the engine does.
                        {fake::result(1, "sess-unchanged", false, 0.0143)}}}});
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("first");
  ASSERT_TRUE(ws.wait_logged("[待审批] #1 Bash: Bash: ls")) << ws.log() << daemon->err();
  // The command names approval #1, so it is appended only after the log has shown that approval.
  // Its "always" is what puts Bash on the list that the second start and the saved state are
  // checked for.
  append_file(ws.instructions(), "@approve 1 always\n");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  ws.append_instruction("second");
  ASSERT_TRUE(ws.wait_done(2)) << ws.log();
  // The status file is compared below with an idle worker and no current instruction, so the
  // interrupt waits until that state is reached.
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; }));
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  ASSERT_EQ(result.exit_status, 0) << result.err;

  const ordered_json starts = ws.engine_starts();
  ASSERT_EQ(starts.size(), 2u);
  const std::string config = ws.config_path();
  // Builds the one deny option both starts must carry. The comma is left out only while the text
  // still ends in "=", that is, before the first tool: for a configuration at /w/c.json it begins
  // --disallowedTools=Read(//w/c.json),Write(//w/c.json).
  std::string deny = "--disallowedTools=";
  for (const char* tool : {"Read", "Write", "Edit", "MultiEdit", "NotebookEdit", "Glob", "Grep"})
    deny += std::string(deny.ends_with('=') ? "" : ",") + tool + "(/" + config + ")";
  std::vector<std::string> first = {FAKE_ENGINE_EXE};
  first.insert(first.end(), fake::ENGINE_ARGUMENTS.begin(), fake::ENGINE_ARGUMENTS.end());
  // Copied before the options that differ are added, so both command lines share only the program
  // and its fixed arguments.
  std::vector<std::string> second = first;
  first.insert(first.end(), {"--allowedTools=Read,Glob,Grep,LS", deny});
  second.insert(second.end(),
                {"--allowedTools=Read,Glob,Grep,LS,Bash", deny, "--resume=sess-unchanged"});
  // Whole vectors are compared, so an added, missing or reordered argument fails the test.
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), first);
  EXPECT_EQ(starts[1]["argv"].get<std::vector<std::string>>(), second);

  // What the watcher keeps of the file and the moments written are this run's own.
  const ordered_json saved = ws.saved_state();
  const ordered_json& cursor = saved["instructions"];
  // The expected file is compared as text, so key order, indentation and the final newline count
  // too. The numbers are filled in with dump(), while the strings go in without quotes because the
  // template already has them.
  const std::string expected_state = filled(R"({
  "version": 1,
  "instructions": {
    "path": "{{PATH}}",
    "inode": {{INODE}},
    "offset": {{OFFSET}},
    "sha256": "{{SHA256}}",
    "buffer": ""
  },
  "session_id": "sess-unchanged",
  "session_started": "{{STARTED}}",
  "instruction_seq": 2,
  "approval_seq": 1,
  "pending_approvals": [],
  "always_allow": [
    "Read",
    "Glob",
    "Grep",
    "LS",
    "Bash"
  ],
  "queue": [],
  "current": null
}
)",
                                            {{"PATH", ws.instructions()},
                                             {"INODE", cursor["inode"].dump()},
                                             {"OFFSET", cursor["offset"].dump()},
                                             {"SHA256", cursor["sha256"].get<std::string>()},
                                             {"STARTED", saved["session_started"]}});
  EXPECT_EQ(read_file(ws.file(".state.json")), expected_state);

  const ordered_json status = ws.status();
  // The session's start is taken from the saved state, so the two files must agree on it; the
  // update time comes from the status itself and is accepted as it is.
  EXPECT_EQ(read_file(ws.file("status.json")),
            filled(R"({
  "state": "idle",
  "current": null,
  "queue": [],
  "pending_approvals": [],
  "session_started": "{{STARTED}}",
  "updated_at": "{{UPDATED}}"
}
)",
                   {{"STARTED", saved["session_started"]}, {"UPDATED", status["updated_at"]}}));

  std::vector<std::string> entries = ws.log_entries();
  ASSERT_FALSE(entries.empty());
  // The first entry is left out of the comparison, and the check above keeps begin() + 1 valid.
  // The second usage entry shows the run's own share of the session's cost: 0.0143 - 0.0123 =
  // 0.0020.
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 1, entries.end()),
            (std::vector<std::string>{
                DaemonWorkspace::CREATED,
                "[用户] 指令 #1 已受理：first",
                "[系统] 开始执行指令 #1",
                "[回复] hello",
                "[待审批] #1 Bash: Bash: ls",
                "[系统] 审批 #1 已通过（always，此后不再询问）",
                "[系统] 会话已建立/续接：sess-unchanged…",
                "[系统] 指令 #1 完成（共 2 轮）",
                "[系统] 用量：2 轮，0.0123 美元，用时 …",
                "[用户] 指令 #2 已受理：second",
                "[系统] 开始执行指令 #2",
                "[系统] 指令 #2 完成（共 1 轮）",
                "[系统] 用量：1 轮，0.0020 美元，用时 …",
                DaemonWorkspace::GOODBYE,
            }));
}

}  // namespace
