// The worker against the scripted fake engine, in process, on its own event loop.
#include "base/text.h"
#include "worker_fixture.h"

using namespace zererir;

namespace {

using json = nlohmann::ordered_json;

// Two instructions go through two engine starts. The first start creates the session and the
// second must resume it, with the log, the engine's arguments and environment, and the saved files
// checked afterwards.
TEST_F(WorkerTest, RunsAnInstructionAndContinuesTheSession) {
  // The key is set after SetUp has built the worker and still reaches the engine's environment, so
  // the attempt reads the config when it runs, not when it is made.
  config.auth_key = "sk-secret-credential";
  // The first text must lose its trailing blanks and line feeds but keep its two leading spaces.
  // The second is whitespace including an ideographic space, and must leave no reply entry at all.
  script({{{{"text", "  你好  \n\n"}},
           {{"text", " \n\u3000"}},
           {{"tool_use", {{"name", "Read"}, {"input", {{"file_path", "a.txt"}}}}}},
           fake::result(3, "0123456789abcdefXYZ")},
          {fake::result(1, "0123456789abcdefXYZ")}});
  queue->push("第一条指令\n第二行");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); }));
  // Pushed after the first finish so that its acceptance line falls behind the first instruction's
  // lines; the comparison below is on exact order.
  queue->push("second");
  ASSERT_TRUE(run_until([&] { return logged("指令 #2 完成"); }));
  // The finish line in the log does not show that status.json has been rewritten, and the checks
  // at the end read that file. Stopping before it says idle could leave them with the working
  // state.
  ASSERT_TRUE(run_until([&] { return status()["state"] == "idle"; }));
  stop();

  // The session line shows the first 16 characters of the 19-character id. It does not come again
  // for the second instruction, which reports the same id. An acceptance line quotes just the
  // first line of the text.
  const std::vector<std::string> expected = {"[用户] 指令 #1 已受理：第一条指令",
                                             "[系统] 开始执行指令 #1",
                                             "[回复]   你好",
                                             "[工具] Read a.txt",
                                             "[系统] 会话已建立/续接：0123456789abcdef…",
                                             "[系统] 指令 #1 完成（共 3 轮）",
                                             "[系统] 用量：3 轮，0.0000 美元，用时 …",
                                             "[用户] 指令 #2 已受理：second",
                                             "[系统] 开始执行指令 #2",
                                             "[系统] 指令 #2 完成（共 1 轮）",
                                             "[系统] 用量：1 轮，0.0000 美元，用时 …"};
  EXPECT_EQ(log_entries(log()), expected);

  const json runs = records();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["cwd"], workspace);
  const std::string first_argv = runs[0]["argv"].dump();
  // With no session stored, the first start must carry no resume argument; the second carries the
  // id joined to the option by an equals sign.
  EXPECT_EQ(first_argv.find("--resume"), std::string::npos);
  EXPECT_NE(first_argv.find("Read,Glob,Grep,LS"), std::string::npos) << first_argv;
  EXPECT_NE(runs[1]["argv"].dump().find("\"--resume=0123456789abcdefXYZ\""), std::string::npos)
      << runs[1]["argv"];
  // The prompt is the instruction's text, whole.
  const json prompt = json::parse(runs[0]["stdin"][1].get<std::string>());
  EXPECT_EQ(prompt["message"]["content"], "第一条指令\n第二行");
  const json& env = runs[0]["env"];
  // Endpoint and model come from the config that SetUp fills in; the one configured model is given
  // for all three model variables below.
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "sk-secret-credential");
  for (const char* name : {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
    EXPECT_EQ(env[name], "test-model") << name;
  EXPECT_EQ(env["CLAUDE_CODE_ATTRIBUTION_HEADER"], "0");
  EXPECT_EQ(env["DISABLE_AUTOUPDATER"], "1");
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"], "1");

  EXPECT_EQ(saved_state()["session_id"], "0123456789abcdefXYZ");
  EXPECT_TRUE(saved_state()["session_started"].is_string());
  EXPECT_TRUE(saved_state()["current"].is_null());
  EXPECT_EQ(status()["current"], nullptr);
  EXPECT_EQ(status()["session_started"], saved_state()["session_started"]);
  // The credential goes to the engine's environment and nowhere else.
  for (const char* name : {"output.log", "status.json", ".state.json"})
    EXPECT_EQ(read_file(workspace + "/" + name).find("sk-secret"), std::string::npos) << name;
}

// No engine is started here: the environment and the options are built directly on the attempt,
// with no key set in the config.
TEST_F(WorkerTest, AbsentCredentialUsesPlaceholder) {
  script({{fake::result(1, "")}});
  EXPECT_EQ(worker->engine_attempt._build_env()["ANTHROPIC_AUTH_TOKEN"], "absent-credentials");
  config.effort = "high";
  state.session_id = "";
  const engine::Options options = worker->engine_attempt._build_options("p");
  EXPECT_EQ(options.resume, "");
  EXPECT_EQ(options.effort, "high");
  EXPECT_EQ(options.executable, FAKE_ENGINE_EXE);
  EXPECT_EQ(options.working_directory, workspace);
}

// Five attempts fail in different ways, so one run covers the choice of error text, the retry
// lines, the cost notes and the final failure.
TEST_F(WorkerTest, FiveFailedAttemptsFailTheInstruction) {
  // The error texts in order: the exit with standard error, the general text for a result without
  // details, the errors joined by "; ", the result text winning over the errors, and a single
  // error that ends up in the failure line.
  script({{{{"stderr", "boom\n"}}, {{"exit", 3}}},
          {fake::result(0, "", true)},
          {{{"result", {{"is_error", true}, {"errors", {"e1", "e2"}}}}}},
          {{{"result", {{"is_error", true}, {"result", "detail text"}, {"errors", {"x"}}}}}},
          {{{"result", {{"is_error", true}, {"errors", {"last one"}}}}}}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 失败"); }));
  stop();
  // The first failure's text ends with the engine's standard error, its line feeds kept.
  EXPECT_TRUE(logged("[错误] 指令 #1 执行异常（第 1/5 次）：")) << log();
  EXPECT_TRUE(logged("standard error:\nboom，10 秒后重试\n")) << log();
  // Results without a cost figure, like a run without a result, count as 0 and say so.
  const std::vector<std::string> lines = log_entries(log());
  // The last eight entries run from the second attempt's failure to the usage line. The size check
  // keeps the iterator arithmetic below from reaching before the start of the vector.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end()),
            (std::vector<std::string>{
                "[错误] 指令 #1 执行异常（第 2/5 次）：引擎返回错误结果，10 秒后重试",
                "[系统] 指令 #1 第 3 次尝试未报告费用，按 0 美元计",
                "[错误] 指令 #1 执行异常（第 3/5 次）：e1; e2，10 秒后重试",
                "[系统] 指令 #1 第 4 次尝试未报告费用，按 0 美元计",
                "[错误] 指令 #1 执行异常（第 4/5 次）：detail text，10 秒后重试",
                "[系统] 指令 #1 第 5 次尝试未报告费用，按 0 美元计",
                "[错误] 指令 #1 失败：RuntimeError: last one",
                "[系统] 用量：0 轮，0.0000 美元，用时 …"}));
  EXPECT_TRUE(logged("[系统] 指令 #1 第 1 次尝试未报告费用，按 0 美元计")) << log();
  // The fifth failure has no retry after it, so it is written as the instruction's failure and not
  // as a numbered attempt.
  EXPECT_FALSE(logged("第 5/5 次"));
  EXPECT_EQ(records().size(), 5u);
  EXPECT_TRUE(saved_state()["current"].is_null());
  // Each attempt is told, each failure that another follows, and the one finish.
  EXPECT_EQ(
      events.starting_with("attempt"),
      (std::vector<std::string>{"attempt started #1", "attempt failed #1", "attempt started #1",
                                "attempt failed #1", "attempt started #1", "attempt failed #1",
                                "attempt started #1", "attempt failed #1", "attempt started #1"}));
  EXPECT_EQ(events.starting_with("finished"), std::vector<std::string>{"finished #1 failed"});
  EXPECT_EQ(events.starting_with("engine run").size(), 5u);
}

// The three texts differ in case and in what surrounds the word, and each must be taken as a lost
// session. The attempt still counts as failed, and the retry must start without the old id.
TEST_F(WorkerTest, LostSessionIsDroppedBeforeTheRetry) {
  for (const std::string text :
       {"No conversation found with SESSION ID", "Session gone", "sessions expired"}) {
    SCOPED_TRACE(text);
    // The state is replaced in place, since queue and worker were given this object; both are then
    // made anew for the case.
    state = State();
    state.session_id = "old-session";
    state.session_started = "2026-01-01 00:00:00";
    make_worker();
    script({{{{"result", {{"is_error", true}, {"errors", {text}}}}}}, {fake::result(2, "new-id")}});
    // Engine starts add up in the record file, so without this the checks on the first two runs
    // would read an earlier case's arguments.
    std::filesystem::remove(dir.file("record.json"));
    queue->push("task");
    start();
    ASSERT_TRUE(run_until([&] {
      return state.current == std::nullopt && state.queue.empty() && logged("完成（共 2 轮）");
    })) << log();
    stop();
    EXPECT_TRUE(logged("[系统] 警告：会话可能丢失（" + text + "），下次尝试开新会话")) << log();
    const json runs = records();
    EXPECT_NE(runs[0]["argv"].dump().find("old-session"), std::string::npos);
    EXPECT_EQ(runs[1]["argv"].dump().find("--resume"), std::string::npos);
    EXPECT_EQ(saved_state()["session_id"], "new-id");
    // Dropping the session also drops its start time, so the new session gets its own. A mere
    // change of id keeps the old one, as RecordSessionLogsOnlyNewIds shows.
    EXPECT_NE(saved_state()["session_started"], "2026-01-01 00:00:00");
    // The next case waits for the same finish text and would find it here before its own run had
    // ended.
    std::filesystem::remove(workspace + "/output.log");
  }
}

// The error text matches a lost session, but none is stored, so there is nothing to drop or to
// warn about. The loop is still running at the end, and TearDown stops it.
TEST_F(WorkerTest, SessionTextWithoutStoredSessionGivesNoWarning) {
  script({{{{"result", {{"is_error", true}, {"errors", {"session"}}}}}}, {fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("完成"); }));
  EXPECT_FALSE(logged("警告"));
}

// What the engine writes reaches the log as valid UTF-8 without control bytes that a terminal
// following the log would act on; a reply keeps its line ends.
TEST_F(WorkerTest, EngineTextIsLoggedDecodedWithControlCharactersEscaped) {
  // The quoted part of a line that is not JSON is cut at 200 bytes, inside the "中".
  const std::string not_json = "\x1b[31m" + std::string(194, 'x') + "中 not JSON";
  // The line that is not JSON fails the first attempt and is quoted in its retry line; the second
  // attempt gives the reply, so one log holds both kinds of engine text.
  script({{{{"line", not_json}}},
          {{{"text", "two\nlines \x1b]0;title\x07\tend"}}, fake::result(1, "")}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("指令 #1 完成"); })) << log();
  stop();
  const std::string text = log();
  EXPECT_EQ(utf8_error_offset(text), std::nullopt);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  // The escape sequence is 5 bytes and the x's are 194, which makes 199. The cut at 200 therefore
  // keeps one byte of the three-byte character, and that byte must appear as U+FFFD.
  EXPECT_TRUE(logged("not JSON: \\u001b[31m" + std::string(194, 'x') + "\uFFFD...，10 秒后重试"))
      << text;
  EXPECT_TRUE(logged("[回复] two\nlines \\u001b]0;title\\u0007\tend\n")) << text;
}

// An engine that exits with 0 but sends no result completes the instruction. The line feed in the
// searched text proves that no turn count follows.
TEST_F(WorkerTest, StreamWithoutResultIsDoneWithoutTurns) {
  script({{{{"text", "only text"}}, {{"exit", 0}}}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("[系统] 指令 #1 完成\n"); })) << log();
}

// The engine hangs after its first text, so the stop is sure to arrive in the middle of the
// attempt. The instruction must stay current in the saved state, neither finished nor failed.
TEST_F(WorkerTest, CancellationDuringAnAttemptLeavesTheInstructionCurrent) {
  script({{fake::text("started"), fake::HANG}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("started"); }));
  // Kept to show that cancelling does not rewrite status.json.
  const std::string status_before = read_file(workspace + "/status.json");
  stop();
  EXPECT_EQ(saved_state()["current"]["id"], 1);
  EXPECT_FALSE(logged("完成"));
  EXPECT_FALSE(logged("失败"));
  EXPECT_EQ(read_file(workspace + "/status.json"), status_before);
  // A pid of zero or below would make the probe below address a group of processes instead of one.
  EXPECT_EQ(records()[0]["pid"].get<int>() > 0, true);
  // Signal 0 delivers nothing and just tests whether the process exists. There is no waiting here,
  // so the engine must have ended by the time the loop has.
  EXPECT_NE(::kill(records()[0]["pid"].get<int>(), 0), 0);  // the engine is gone
}

TEST_F(WorkerTest, CancellationDuringTheRetryPauseLeavesTheInstructionCurrent) {
  // With the fixture's 10 ms the next attempt could start before the stop arrives. An hour is also
  // far beyond the 60 seconds that stop() waits, so a pause that ignored the cancellation would
  // fail the test.
  worker->retry_interval = std::chrono::hours(1);
  script({{{{"exit", 2}}}});
  queue->push("task");
  start();
  ASSERT_TRUE(run_until([&] { return logged("（第 1/5 次）"); }));
  stop();
  EXPECT_EQ(saved_state()["current"]["id"], 1);
  EXPECT_FALSE(logged("失败"));
}

TEST_F(WorkerTest, StatusShowsWorkingInstructionAndLaggingQueue) {
  script({{fake::text("working"), fake::HANG}});
  queue->push(std::string(60, 'x') + "\nsecond line");
  start();
  ASSERT_TRUE(run_until([&] { return logged("working"); }));
  // The loop does not turn between this push and the read below, so status.json still shows what
  // was written before it.
  queue->push("accepted while running");
  const json shown = status();
  EXPECT_EQ(shown["state"], "working");
  // Just the first line counts. Its 60 characters exceed the limit of 50, so 47 are kept and the
  // ellipsis follows.
  EXPECT_EQ(shown["current"], "指令 #1：" + std::string(47, 'x') + "…");
  EXPECT_EQ(shown["queue"], json::array());  // not rewritten by the acceptance
}

// The summary is made from a tool's name and input alone, so no worker is needed. A path or
// pattern is shown bare and a command by its first line; other inputs become key=value pairs.
TEST(ToolSummaryTest, Table) {
  struct Case {
    std::string name;
    json input;
    std::string summary;
  };
  // A command of 60 characters stays whole, while one of 61 is cut to 57 and an ellipsis. Of the
  // pairs, the first three are shown, each value cut at 30 characters without an ellipsis. Null, 0
  // and false do not count as a path or pattern and fall through to the pairs.
  const Case cases[] = {
      {"Read", {{"file_path", "/w/a.txt"}, {"limit", 3}}, "Read /w/a.txt"},
      {"Edit", {{"file_path", ""}, {"path", "src"}}, "Edit src"},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, "NotebookEdit n.ipynb"},
      {"Glob", {{"pattern", "**/*.cpp"}}, "Glob **/*.cpp"},
      {"Bash", {{"command", "echo one\necho two"}}, "Bash: echo one"},
      {"Bash", {{"command", std::string(61, 'c')}}, "Bash: " + std::string(57, 'c') + "…"},
      {"Bash", {{"command", std::string(60, 'c')}}, "Bash: " + std::string(60, 'c')},
      {"Web", {{"a", 1}, {"b", "two"}, {"c", true}, {"d", 4}, {"e", 5}}, "Web a=1 b=two c=true"},
      {"Web", {{"url", std::string(40, 'u')}}, "Web url=" + std::string(30, 'u')},
      {"Task", json::object(), "Task"},
      {"Task",
       {{"file_path", nullptr}, {"path", 0}, {"pattern", false}, {"command", ""}},
       "Task file_path=null path=0 pattern=false"},
      {"Task", {{"x", "  "}}, "Task x="},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Attempt::_tool_summary(c.name, c.input), c.summary) << c.input.dump();
}

TEST_F(WorkerTest, CurrentLabelKeepsFiftyCharacters) {
  EXPECT_EQ(worker->_current_label(), std::nullopt);
  // Ten three-byte characters and forty ASCII ones: lengths count characters, not bytes.
  const std::string fifty = "一二三四五六七八九十" + std::string(40, 'a');
  // The second text has 51 characters, so 47 remain: the ten three-byte ones, 30 bytes, and 37
  // ASCII ones. That is why the substring is 30 + 37 bytes long.
  const std::pair<std::string, std::string> cases[] = {
      {fifty, "指令 #9：" + fifty},
      {fifty + "b", "指令 #9：" + fifty.substr(0, 30 + 37) + "…"},
      {"first\nsecond", "指令 #9：first"},
  };
  for (const auto& [text, label] : cases) {
    state.current = QueueEntry{9, text};
    EXPECT_EQ(worker->_current_label(), label) << text;
  }
}

TEST_F(WorkerTest, ResultErrorDetail) {
  // No attempt has run, so there is no result yet and the general text must come back.
  EXPECT_EQ(worker->engine_attempt._result_error_detail(), "引擎返回错误结果");
  worker->engine_attempt._last_result = engine::ResultMessage{};
  worker->engine_attempt._last_result->errors = {"a", "b"};
  EXPECT_EQ(worker->engine_attempt._result_error_detail(), "a; b");
  // The errors are still set here, so this shows that the result text goes before them.
  worker->engine_attempt._last_result->result = "r";
  EXPECT_EQ(worker->engine_attempt._result_error_detail(), "r");
}

TEST_F(WorkerTest, RecordSessionLogsOnlyNewIds) {
  worker->engine_attempt._last_result = engine::ResultMessage{};
  worker->engine_attempt._last_result->session_id = "short";
  worker->engine_attempt._record_session();
  // The second call with the same id must add no line. The ellipsis is written even after an id
  // shorter than the 16 characters shown.
  worker->engine_attempt._record_session();
  EXPECT_EQ(log_entries(log()), (std::vector<std::string>{"[系统] 会话已建立/续接：short…"}));
  const std::string started = *state.session_started;
  // A different id is logged again, cut to its first 16 characters, but the session's start time
  // stays as first recorded.
  worker->engine_attempt._last_result->session_id = "another-session-id-longer";
  worker->engine_attempt._record_session();
  EXPECT_EQ(state.session_started, started);
  EXPECT_TRUE(logged("会话已建立/续接：another-session-…"));
}

}  // namespace
