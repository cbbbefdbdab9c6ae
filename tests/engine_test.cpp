// The engine client against the scripted fake engine: messages, permission requests,
// failures, standard error and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "engine/engine_version.h"
#include "engine/run.h"
#include "engine_scripts.h"
#include "test_support.h"

using namespace zererir;

namespace {

using engine::AssistantMessage;
using engine::EndOfStream;
using engine::ErrorKind;
using engine::Message;
using engine::ResultMessage;
using engine::TextBlock;
using engine::ToolUseBlock;
using nlohmann::ordered_json;
constexpr auto DEADLINE = std::chrono::minutes(2);  // generous: a run ends long before

// A scenario file and the record the fake engine keeps, in a directory of their own.
struct Scenario {
  // Declared first because members are initialised in order of declaration and both paths below
  // are built from this directory.
  TempDir dir;
  std::string path = dir.file("scenario.json");
  std::string record_path = dir.file("record.json");

  // Takes the scenario by value to add the record's location to it. The file is written here, so
  // it exists before any engine is started with options().
  explicit Scenario(ordered_json scenario) {
    scenario["record"] = record_path;
    write_file(path, scenario.dump());
  }
  // The same steps for every start. The object is returned as a temporary and so built directly in
  // the caller's variable, without moving the directory.
  static Scenario steps(ordered_json steps) {
    return Scenario(ordered_json::object({{"steps", std::move(steps)}}));
  }

  // The fake learns of its scenario through this one environment variable. No permission callback
  // is set; tests that need one add it to the returned options.
  engine::Options options() const {
    engine::Options options;
    options.prompt = "the prompt";
    options.executable = FAKE_ENGINE_EXE;
    options.environment["FAKE_ENGINE_SCENARIO"] = path;
    return options;
  }
  // What the fake recorded about its `index`-th start.
  ordered_json record(std::size_t index = 0) const {
    // Parsing without exceptions turns a half-written record into a value that is no array, and
    // the caller gets null. That lets a test poll while the fake is still running: on the null it
    // gets back, ["answers"].contains(id) is simply false.
    const ordered_json all = ordered_json::parse(read_file(record_path), nullptr, false);
    return all.is_array() && index < all.size() ? all[index] : ordered_json();
  }
};

// The end of a run as a test sees it.
struct Outcome {
  // Holds the closing EndOfStream as well, so a run that ended normally has one entry more than
  // its real messages.
  std::vector<Message> messages;
  // At most one of error and aborted is set; with neither, a finished run ended normally.
  std::optional<engine::EngineError> error;
  bool aborted = false;  // ended by operation_aborted
  // Set however the run ended. Still false after the loop returns, it means that the deadline
  // passed.
  bool finished = false;
  // Stays -1 when the constructor of Run throws, so a check on the process must look at the sign
  // first.
  pid_t pid = -1;
  std::string stderr_tail;
};

// Whether `pid` is still a process that runs (a zombie counts as gone; it runs nothing).
bool process_running(pid_t pid) {
  // Signal 0 delivers nothing and just tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads "pid (name) state ...", and the name may itself hold parentheses. In "42
  // (a) b) Z 1" the last ")" is the one before the state, which stands two characters further on.
  const std::size_t close = stat.rfind(')');
  // A stat line that is missing or too short counts as running: the doubtful case then fails a
  // test instead of passing it.
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// Whether our own child `pid` has been reaped already (no zombie left behind).
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Reads until EndOfStream and keeps that too. A failure leaves through the exception from next(),
// and the messages delivered before it remain in the outcome, which is how the failure tests can
// count them.
asio::awaitable<void> consume(engine::Run& run, Outcome& outcome) {
  while (true) {
    Message message = co_await run.next();
    const bool end = std::holds_alternative<EndOfStream>(message);
    outcome.messages.push_back(std::move(message));
    if (end) co_return;
  }
}

// Completion handler of the spawned coroutines; it sorts the exception, if there is one, into the
// fields of the outcome.
void record_end(Outcome& outcome, std::exception_ptr failure) {
  outcome.finished = true;
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const engine::EngineError& error) {
    outcome.error = error;
  } catch (const asio::system_error& error) {
    // Any other system error is unexpected. Thrown again here, it leaves the loop's run_for and
    // fails the test instead of passing for a cancellation.
    if (error.code() != asio::error::operation_aborted) throw;
    outcome.aborted = true;
  }
}

// Runs the engine with `options` to its end on a fresh loop.
Outcome drive(engine::Options options) {
  // The Run is local to the coroutine below, so in a finished outcome its destructor has already
  // run. Checks such as reaped(outcome.pid) therefore see the state after the whole clean-up.
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        engine::Run run(co_await asio::this_coro::executor, std::move(options));
        // Taken right after construction, since a later failure destroys the Run along with the
        // coroutine.
        outcome.pid = run.pid();
        try {
          co_await consume(run, outcome);
        } catch (...) {
          // The tail has to be copied before the exception goes on, because unwinding destroys the
          // Run that holds it.
          outcome.stderr_tail = run.stderr_tail();
          throw;
        }
        outcome.stderr_tail = run.stderr_tail();
      },
      [&](std::exception_ptr failure) { record_end(outcome, failure); });
  // Returns as soon as no work is left, so the long deadline costs time only when a run hangs.
  io.run_for(DEADLINE);
  EXPECT_TRUE(outcome.finished) << "the run did not end within the deadline";
  return outcome;
}

// One line of text per message, so that tests compare whole sequences as strings and a mismatch
// prints readably.
std::string dump(const Message& message) {
  if (const auto* result = std::get_if<ResultMessage>(&message)) {
    std::string errors;
    // Brackets around each error keep two errors apart from one that contains both texts.
    for (const auto& error : result->errors) errors += "[" + error + "]";
    // An absent text leaves its place empty: without a subtype the line begins "result  error",
    // with two blanks. The expected strings below depend on that.
    return "result " + result->subtype + " " + (result->is_error ? "error" : "ok") +
           " turns=" + std::to_string(result->num_turns) + " session=" + result->session_id +
           " text=" + result->result + " errors=" + errors;
  }
  if (std::holds_alternative<EndOfStream>(message)) return "end";
  if (const auto* results = std::get_if<engine::ToolResultMessage>(&message)) {
    std::string text = "tool results";
    for (const auto& id : results->tool_use_ids) text += " " + id;
    return text;
  }
  // What remains must be an assistant message; for any other kind std::get throws. Tool input is
  // dumped in member order, so a reordering would show.
  std::string text = "assistant";
  for (const auto& block : std::get<AssistantMessage>(message).content) {
    if (const auto* tool = std::get_if<ToolUseBlock>(&block))
      text += " tool " + tool->id + " " + tool->name + " " + tool->input.dump();
    else
      text += " text " + std::get<TextBlock>(block).text;
  }
  return text;
}

std::vector<std::string> dumps(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(dump(message));
  return texts;
}

// Writes just the members given, unlike fake::result, which fills in the usual ones. Tests need
// this to leave out a subtype or a number of turns.
ordered_json result_step(ordered_json members) { return {{"result", std::move(members)}}; }

const ordered_json SUCCESS = result_step(
    {{"subtype", "success"}, {"is_error", false}, {"num_turns", 2}, {"session_id", "s-1"}});

TEST(EngineRun, KeepsMessageOrderAndContentAndIgnoresOtherLines) {
  // Nine steps, five messages and the end. The init line, the user line with plain text content,
  // the stream event and the empty line yield nothing. The thinking block and the text between the
  // tool results are dropped from their messages, and a tool use without input gets {}.
  const Scenario scenario = Scenario::steps(ordered_json::array({
      {{"json", {{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}}}},
      {{"text", "第一句\n  second line  "}},
      {{"tool_use",
        {{"id", "toolu_1"},
         {"name", "Write"},
         {"input", ordered_json::parse(R"({"z":1,"file_path":"a.txt","m":{"y":true,"b":[]}})")}}}},
      {{"json", {{"type", "user"}, {"message", {{"content", "tool output"}}}}}},
      {{"json", ordered_json::parse(R"({"type":"user","message":{"role":"user","content":[
          {"type":"tool_result","tool_use_id":"toolu_1","content":"done"},
          {"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"toolu_0"}]}})")}},
      {{"assistant", ordered_json::parse(R"([{"type":"thinking","thinking":"hm"},
          {"type":"text","text":"after"},{"type":"tool_use","id":"toolu_2","name":"LS"}])")}},
      {{"json", {{"type", "stream_event"}, {"unknown", 1}}}},
      {{"line", ""}},
      SUCCESS,
  }));
  const Outcome outcome = drive(scenario.options());
  // The text after << is evaluated only when the assertion fails, so what() is never called on an
  // empty optional.
  ASSERT_FALSE(outcome.error) << outcome.error->what();
  EXPECT_EQ(dumps(outcome.messages),
            (std::vector<std::string>{
                "assistant text 第一句\n  second line  ",
                R"(assistant tool toolu_1 Write {"z":1,"file_path":"a.txt","m":{"y":true,"b":[]}})",
                "tool results toolu_1 toolu_0",
                "assistant text after tool toolu_2 LS {}",
                "result success ok turns=2 session=s-1 text= errors=",
                "end",
            }));
}

TEST(EngineRun, SendsInitializeAndPromptThenClosesInputAfterTheResult) {
  // The second prompt spans several of the pieces the line is written in.
  const std::string prompts[] = {
      "改一下 \"README\"\n第二行\t\u3000",
      std::string(2 * engine::PromptLinePieces::PIECE_BYTES + 1, 'x') + "改\n\"末\"",
  };
  // The second prompt has 2 * PIECE_BYTES + 1 letters before its first multi-byte character, so it
  // cannot fit into two pieces. The size in the trace tells the two prompts apart without printing
  // them.
  for (const std::string& text : prompts) {
    SCOPED_TRACE(text.size());
    const Scenario scenario = Scenario::steps(ordered_json::array({SUCCESS}));
    engine::Options options = scenario.options();
    options.prompt = text;
    const Outcome outcome = drive(options);
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    const ordered_json record = scenario.record();
    // Exactly two lines reach the engine: initialize, then the prompt. A prompt whose line breaks
    // were not escaped would be split and raise the count.
    ASSERT_EQ(record["stdin"].size(), 2u) << record.dump().substr(0, 1000);
    // Both sides are parsed, so white space does not matter.
    EXPECT_EQ(ordered_json::parse(record["stdin"][0].get<std::string>()),
              ordered_json::parse(R"({"type":"control_request","request_id":"req_1",
                                      "request":{"subtype":"initialize"}})"));
    const ordered_json prompt = ordered_json::parse(record["stdin"][1].get<std::string>());
    EXPECT_EQ(prompt["type"], "user");
    EXPECT_EQ(prompt["message"]["role"], "user");
    EXPECT_EQ(prompt["message"]["content"], text);
    // The engine sees the end of its input once it has given its result.
    EXPECT_TRUE(record["stdin_closed"]);
    EXPECT_TRUE(reaped(outcome.pid));
  }
}

TEST(EngineRun, StartsTheEngineWithArgumentsDirectoryAndEnvironment) {
  const Scenario scenario = Scenario::steps(ordered_json::array({SUCCESS}));
  // Separate from the scenario's directory, so the recorded working directory can only come from
  // the option.
  TempDir workspace;
  engine::Options options = scenario.options();
  options.working_directory = workspace.path();
  options.environment["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
  options.environment["HOME"] = workspace.path();  // overrides ours
  options.allowed_tools = {"Read", "Glob"};
  options.resume = "0b8e-session";
  options.effort = "high";
  // drive() takes the options by value, so they are still intact for command_arguments() below.
  ASSERT_FALSE(drive(options).error);
  const ordered_json record = scenario.record();
  // The first argument is the executable itself and the rest is whatever command_arguments()
  // returns. What that list should contain is the subject of EngineOptions.CommandArguments; here
  // it just has to arrive unchanged.
  std::vector<std::string> expected = {FAKE_ENGINE_EXE};
  for (const auto& argument : engine::command_arguments(options)) expected.push_back(argument);
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), expected);
  // The child reports its directory with symbolic links resolved, so the expected path is resolved
  // as well; a temporary directory reached through a link would differ otherwise.
  EXPECT_EQ(record["cwd"], std::filesystem::canonical(workspace.path()).string());
  EXPECT_EQ(record["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(record["env"]["HOME"], workspace.path());
  EXPECT_EQ(record["env"]["PATH"], std::getenv("PATH"));  // the rest of ours is kept
  EXPECT_NE(record["pgid"], ::getpgrp()) << "the engine must lead a process group of its own";
  EXPECT_EQ(record["pgid"], record["pid"]);
}

TEST(EngineOptions, CommandArguments) {
  const std::vector<std::string>& base = fake::ENGINE_ARGUMENTS;
  // "extra" is what must follow the fixed arguments, in this order. The comparison is of whole
  // lists, so an option written for an empty setting fails the first case.
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string resume, effort;
    std::vector<std::string> extra;
    // The defaults let the cases that do not use the last three settings leave them out. For the
    // limits, no value means that the option is not passed at all, which is different from passing
    // 0.
    std::vector<std::string> denied = {};
    std::optional<std::int64_t> max_turns = std::nullopt;
    std::optional<double> max_budget_usd = std::nullopt;
  };
  const Case cases[] = {
      {"nothing optional", {}, "", "", {}},
      {"allowed tools", {"Read", "Glob", "Grep"}, "", "", {"--allowedTools=Read,Glob,Grep"}},
      {"resume and effort", {}, "abc-123", "max", {"--resume=abc-123", "--effort=max"}},
      // A stored value that looks like an option stays the value of its own option.
      {"dash values", {"--evil"}, "-x", "", {"--allowedTools=--evil", "--resume=-x"}},
      {"deny rules",
       {"Read"},
       "",
       "",
       {"--allowedTools=Read", "--disallowedTools=Read(//etc/a b,c),Grep(//etc/a b,c)"},
       {"Read(//etc/a b,c)", "Grep(//etc/a b,c)"}},
      // Amounts to the millionth of a dollar, without trailing zeros.
      {"limits", {}, "", "", {"--max-turns=2", "--max-budget-usd=0.05"}, {}, 2, 0.05},
      {"a small budget", {}, "", "", {"--max-budget-usd=0.000175"}, {}, std::nullopt, 0.000175},
      {"a whole budget", {}, "", "", {"--max-budget-usd=3"}, {}, std::nullopt, 3.0},
  };
  for (const Case& c : cases) {
    engine::Options options;
    options.allowed_tools = c.allowed;
    options.disallowed_tools = c.denied;
    options.resume = c.resume;
    options.effort = c.effort;
    options.max_turns = c.max_turns;
    options.max_budget_usd = c.max_budget_usd;
    // The fixed arguments come first and the optional ones after them. A comma inside a deny rule
    // is passed as it stands, although commas also separate the rules: the parentheses enclose it.
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(engine::command_arguments(options), expected) << c.name;
  }
}

TEST(EngineOptions, FileDenyRules) {
  struct Case {
    std::string path;
    bool whole_directory;
    std::string pattern;  // what every file tool's rule holds in its parentheses
  };
  const Case cases[] = {
      {"/etc/lumora/main.json", false, "//etc/lumora/main.json"},
      {"/run/credentials/zererir@main.service", true, "//run/credentials/zererir@main.service/**"},
      {"/", true, "//**"},
      // A character class and a backslash cannot stand for themselves: any one character.
      {"/srv/a[1]/b\\c.json", false, "//srv/a?1?/b?c.json"},
      // Commas, blanks and parentheses are safe inside a rule's parentheses.
      {"/srv/x, y (2)/c.json", false, "//srv/x, y (2)/c.json"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    // Seven rules for every path, one per tool, in this order. Leaving one out would leave the
    // path open to that tool.
    for (const char* tool : {"Read", "Write", "Edit", "MultiEdit", "NotebookEdit", "Glob", "Grep"})
      expected.push_back(std::string(tool) + "(" + c.pattern + ")");
    EXPECT_EQ(engine::file_deny_rules(c.path, c.whole_directory), expected) << c.path;
  }
}

TEST(EngineMessages, ResultMembers) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // Members that are absent or null give empty text, 0 or false. An entry of "errors" that is not
  // a string is kept as its JSON text, as {"code":7} shows.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,
           "session_id":"abc","result":"done","errors":[]})",
       "result success ok turns=3 session=abc text=done errors="},
      {R"({"type":"result","is_error":true,"session_id":null,"result":null,"errors":null})",
       "result  error turns=0 session= text= errors="},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"num_turns":1,
           "errors":["No conversation found with session ID: x",{"code":7}]})",
       R"(result error_during_execution error turns=1 session= text= errors=[No conversation found with session ID: x][{"code":7}])"},
      {R"({"type":"result"})", "result  ok turns=0 session= text= errors="},
  };
  for (const Case& c : cases) {
    const auto message = engine::message_from_json(ordered_json::parse(c.line));
    ASSERT_TRUE(message) << c.line;
    EXPECT_EQ(dump(*message), c.expected) << c.line;
  }
  // Lines that carry no message, and even JSON that is not an object, give no value instead of an
  // exception, so the reader can pass over them.
  for (const char* other : {R"({"type":"user"})", R"({"type":"system","subtype":"init"})",
                            R"({"no_type":1})", "[1,2]", "7"}) {
    EXPECT_FALSE(engine::message_from_json(ordered_json::parse(other))) << other;
  }
}

TEST(EngineMessages, TurnsOutsideTheRangeOfWholeNumbersCountAsAbsent) {
  // "3.0" is a whole number and counts. 9.3e18 lies above the largest 64-bit signed value, about
  // 9.22e18, and converting it unchecked would be undefined behaviour. 18446744073709551615 fits
  // an unsigned number only and must not wrap round to -1. Strings and booleans are not converted.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"3", 3},     {"3.0", 3},    {"9223372036854775807", INT64_MAX},
      {"0", 0},     {"2.5", 0},    {"-1", 0},
      {"1e300", 0}, {"-1e300", 0}, {"18446744073709551615", 0},
      {"\"7\"", 0}, {"9.3e18", 0}, {"true", 0},
  };
  for (const auto& [turns, expected] : cases) {
    const std::string line = std::string(R"({"type":"result","num_turns":)") + turns + "}";
    const auto message = engine::message_from_json(ordered_json::parse(line));
    ASSERT_TRUE(message) << line;
    EXPECT_EQ(std::get<engine::ResultMessage>(*message).num_turns, expected) << line;
  }
}

// The prompt line is escaped a piece at a time; wherever a piece ends, the line is the one
// the JSON library writes for the whole prompt, broken and cut-off UTF-8 included.
TEST(EngineMessages, PromptLineInPiecesIsTheLineOfTheWholePrompt) {
  const std::size_t piece = engine::PromptLinePieces::PIECE_BYTES;
  // Two bytes short of a piece, so whatever is appended meets the boundary. "改" takes three bytes:
  // two end the first piece and the third begins the next. The cut-off "\xE6\x94" fills the piece
  // exactly, and with an "x" before it the boundary falls between its two bytes.
  const std::string filler(piece - 2, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"escapes", "改一下 \"README\"\n第二行\t\x01\x1f\\\x7f"},
      {"a sequence across the end of a piece", filler + "改改"},
      {"a cut-off sequence before the end of a piece", filler + "\xE6\x94" + "abc"},
      {"a cut-off sequence across the end of a piece", filler + "x\xE6\x94" + "abc"},
      {"a cut-off sequence at the end of the prompt", filler + "\xE6\x94"},
      {"stray continuation bytes across the end of a piece", filler + std::string(8, '\x80')},
      {"continuation bytes only", std::string(piece + 5, '\x80')},
      {"escapes across the end of a piece", filler + "\"\"\n\n"},
      {"several pieces", std::string(3 * piece + 7, 'y') + "末"},
  };
  for (const auto& [name, prompt] : cases) {
    // Compared byte for byte, so the order of the members matters here.
    const ordered_json line = {{"type", "user"},
                               {"message", {{"role", "user"}, {"content", prompt}}},
                               {"parent_tool_use_id", nullptr},
                               {"session_id", "default"}};
    // The replace handler writes the replacement character for broken UTF-8, where the library's
    // default would throw. The expected text ends with the closing brace: prompt_line() returns no
    // line break.
    EXPECT_EQ(engine::prompt_line(prompt),
              line.dump(-1, ' ', false, ordered_json::error_handler_t::replace))
        << name;
  }
}

TEST(EngineMessages, ResponseLines) {
  // "z" before "a" and "q" before "b": the input must go back in the order it came, which a
  // container that sorts its keys would lose.
  const ordered_json input = ordered_json::parse(R"({"z":"1","a":{"q":2,"b":3}})");
  EXPECT_EQ(engine::allow_response_line("perm_1", input),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"perm_1",)"
            R"("response":{"behavior":"allow","updatedInput":{"z":"1","a":{"q":2,"b":3}}}}})");
  EXPECT_EQ(engine::deny_response_line("perm_2", "不行", true),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"perm_2",)"
            R"("response":{"behavior":"deny","message":"不行","interrupt":true}}})");
  // An error response carries its text directly beside the request id, without the inner
  // "response" that a verdict has.
  EXPECT_EQ(engine::error_response_line("x", "why"),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"x",)"
            R"("error":"why"}})");
}

// A permission callback whose calls wait until the test releases them, one by one.
struct HeldCallbacks {
  // Shared between the waiting coroutine and the list, so a test can still inspect a call after
  // its coroutine is gone.
  struct Call {
    std::string tool;
    ordered_json input;
    engine::PermissionContext context;
    // Empty while the call is to wait; the test ends the wait by storing a verdict here.
    std::optional<engine::PermissionVerdict> release;
    bool cancelled = false;
  };
  // In order of arrival, so calls[0] belongs to the first request asked.
  std::vector<std::shared_ptr<Call>> calls;
  // Calls begun and not yet ended, whether by a verdict or by cancellation.
  int running = 0;

  // The returned function refers to this object, which therefore has to outlive every run that
  // uses it.
  engine::PermissionCallback callback() {
    return [this](std::string tool, ordered_json input,
                  engine::PermissionContext context) -> asio::awaitable<engine::PermissionVerdict> {
      auto call = std::make_shared<Call>(Call{tool, input, context, std::nullopt, false});
      // Entered in the list before the count goes up, so a test that sees running == 3 can index
      // all three calls.
      calls.push_back(call);
      ++running;
      asio::steady_timer poll(co_await asio::this_coro::executor);
      try {
        // The release is polled every 5 ms; nothing has to wake the coroutine, and a test just
        // sets a member.
        while (!call->release) {
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(asio::use_awaitable);
        }
      } catch (const asio::system_error& error) {
        // A cancellation that comes while the wait is in progress ends it; one that comes
        // between two waits (the timer fired, the call not yet resumed) makes the next
        // co_await throw before the wait starts. Both are the same cancellation.
        call->cancelled = error.code() == asio::error::operation_aborted;
        // Counted down here as well, or a cancelled call would seem to run for ever. The exception
        // then goes on to whoever awaits the callback.
        --running;
        throw;
      }
      --running;
      co_return *call->release;
    };
  }
};

// Polls `condition` from inside the loop until it holds or the deadline passes.
asio::awaitable<bool> eventually(std::function<bool()> condition) {
  // Waiting on a timer gives the loop back to the run under test between two checks; a blocking
  // wait would stop both, as they share one thread.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + DEADLINE;
  while (!condition()) {
    // Returns false instead of throwing, so the caller's own expectation reports which wait
    // failed.
    if (std::chrono::steady_clock::now() > end) co_return false;
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return true;
}

TEST(EngineRun, AnswersSeveralOutstandingPermissionRequestsOutOfOrder) {
  // All three uses are asked in one step, so the fake requests them without waiting for an answer
  // in between. They become perm_1 to perm_3 in this order.
  const ordered_json ask = ordered_json::array({
      {{"tool_name", "Bash"}, {"input", {{"command", "touch a"}, {"description", "first"}}}},
      {{"tool_name", "Write"},
       {"input", ordered_json::parse(R"({"file_path":"b","content":"x"})")}},
      {{"tool_name", "Edit"}, {"input", ordered_json::parse(R"({"z":1,"a":2})")}},
  });
  const Scenario scenario =
      Scenario::steps(ordered_json::array({{{"ask", ask}}, {{"text", "went on"}}, SUCCESS}));
  HeldCallbacks held;
  engine::Options options = scenario.options();
  options.can_use_tool = held.callback();

  // Two coroutines on one loop and one thread: the first reads the run, the second plays the user.
  // They share "held" and "outcome" without locks because they only switch at a co_await.
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        engine::Run run(co_await asio::this_coro::executor, std::move(options));
        co_await consume(run, outcome);
      },
      [&](std::exception_ptr failure) { record_end(outcome, failure); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Three calls running before any is answered shows that requests are not handled one after
        // the other; otherwise this would stay at 1 until the deadline.
        EXPECT_TRUE(co_await eventually([&] { return held.running == 3; }));
        // Looks into the fake's record, so an answer counts once the engine has received it. The
        // id is captured by value, as the inner function is used after the outer one has returned.
        const auto answered = [&](const char* id) {
          return [&, id] { return scenario.record()["answers"].contains(id); };
        };
        // Released last to first. Waiting for each answer before the next release fixes the order
        // in which they are written, which is compared below.
        held.calls[2]->release = engine::PermissionVerdict::allowed();
        EXPECT_TRUE(co_await eventually(answered("perm_3")));
        EXPECT_EQ(held.running, 2) << "the other two are still outstanding";
        held.calls[1]->release = engine::PermissionVerdict::denied("不要写 b");
        EXPECT_TRUE(co_await eventually(answered("perm_2")));
        held.calls[0]->release = engine::PermissionVerdict::allowed();
      },
      asio::detached);
  io.run_for(DEADLINE);
  ASSERT_TRUE(outcome.finished);
  ASSERT_FALSE(outcome.error) << outcome.error->what();

  // Stops the test here if a call is missing, since the lines below index the list.
  ASSERT_EQ(held.calls.size(), 3u);
  EXPECT_EQ(held.calls[0]->tool, "Bash");
  EXPECT_EQ(held.calls[0]->input.dump(), R"({"command":"touch a","description":"first"})");
  EXPECT_EQ(held.calls[0]->context.request_id, "perm_1");
  EXPECT_EQ(held.calls[0]->context.tool_use_id, "toolu_perm_1");
  EXPECT_EQ(held.calls[2]->input.dump(), R"({"z":1,"a":2})");

  const ordered_json record = scenario.record();
  const ordered_json answers = record["answers"];
  // The allowed input goes back whole, with its members in their original order.
  EXPECT_EQ(answers["perm_1"]["response"].dump(),
            R"({"behavior":"allow","updatedInput":{"command":"touch a","description":"first"}})");
  EXPECT_EQ(answers["perm_2"]["response"].dump(),
            R"({"behavior":"deny","message":"不要写 b","interrupt":false})");
  EXPECT_EQ(answers["perm_3"]["response"].dump(),
            R"({"behavior":"allow","updatedInput":{"z":1,"a":2}})");
  std::vector<std::string> order;
  // The initialize request and the prompt are also in the record; filtering on the type leaves the
  // three answers in the order they were written.
  for (const auto& line : record["stdin"]) {
    const ordered_json parsed = ordered_json::parse(line.get<std::string>());
    if (parsed["type"] == "control_response") order.push_back(parsed["response"]["request_id"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"perm_3", "perm_2", "perm_1"}));
  // Permission requests are answered by the run itself and not delivered as messages, so the text
  // after them comes first.
  EXPECT_EQ(dumps(outcome.messages).front(), "assistant text went on");
}

TEST(EngineRun, DenyWithInterruptIsSentAndTheErrorResultEndsTheRun) {
  // The text step after the request is the trap: if the interrupt did not stop the fake, it would
  // appear among the messages.
  const Scenario scenario = Scenario::steps(ordered_json::array(
      {{{"ask", ordered_json::array({{{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}})}},
       {{"text", "must not be reached"}}}));
  engine::Options options = scenario.options();
  // The true in the verdict asks to interrupt the run, not just to refuse this one tool.
  options.can_use_tool =
      [](std::string, ordered_json,
         engine::PermissionContext) -> asio::awaitable<engine::PermissionVerdict> {
    co_return engine::PermissionVerdict::denied("超时", true);
  };
  const Outcome outcome = drive(options);
  // The fake exits with status 1 after its error result, as the engine does: no failure.
  ASSERT_FALSE(outcome.error) << outcome.error->what();
  EXPECT_EQ(dumps(outcome.messages),
            (std::vector<std::string>{
                "result error_during_execution error turns=0 session=fake-session text= errors=",
                "end"}));
  EXPECT_EQ(scenario.record()["answers"]["perm_1"]["response"].dump(),
            R"({"behavior":"deny","message":"超时","interrupt":true})");
}

TEST(EngineRun, RefusesWhatItCannotHandle) {
  // An unknown control request gets an error response; without a callback every permission
  // request is denied; the run goes on in both cases.
  const Scenario scenario = Scenario::steps(ordered_json::array({
      {{"control", {{"subtype", "mcp_message"}, {"server_name", "x"}}}},
      {{"ask", ordered_json::array({{{"tool_name", "Bash"}}})}},
      SUCCESS,
  }));
  const Outcome outcome = drive(scenario.options());
  ASSERT_FALSE(outcome.error) << outcome.error->what();
  // The numbering runs on across both kinds of request: the control request is ctl_1, and the
  // permission request after it is perm_2.
  const ordered_json answers = scenario.record()["answers"];
  EXPECT_EQ(answers["ctl_1"]["subtype"], "error");
  // The error names the subtype it refused, which is what makes it useful to whoever reads the
  // engine's side.
  EXPECT_NE(answers["ctl_1"]["error"].get<std::string>().find("mcp_message"), std::string::npos);
  EXPECT_EQ(answers["perm_2"]["response"]["behavior"], "deny");
  // Without an interrupt the engine can carry on after the refusal and reach its result.
  EXPECT_EQ(answers["perm_2"]["response"]["interrupt"], false);
}

TEST(EngineRun, EndsNormallyWithoutResultWhenTheEngineExitsCleanly) {
  // Status 0 makes the missing result acceptable. The same end with status 3 is a failure of kind
  // "exited" in FailureKindsAndTexts.
  const Scenario scenario = Scenario::steps(ordered_json::array({{{"text", "hi"}}, {{"exit", 0}}}));
  const Outcome outcome = drive(scenario.options());
  ASSERT_FALSE(outcome.error) << outcome.error->what();
  EXPECT_EQ(dumps(outcome.messages), (std::vector<std::string>{"assistant text hi", "end"}));
}

TEST(EngineRun, NonZeroExitAfterAResultIsNoFailure) {
  // Once a result has arrived the exit status no longer matters; the error is reported through the
  // result itself, and standard error adds nothing to it.
  const Scenario scenario = Scenario::steps(ordered_json::array(
      {result_step({{"is_error", true}, {"errors", {"No conversation found with session ID: q"}}}),
       {{"stderr", "No conversation found with session ID: q\n"}},
       {{"exit", 1}}}));
  const Outcome outcome = drive(scenario.options());
  ASSERT_FALSE(outcome.error) << outcome.error->what();
  EXPECT_EQ(dumps(outcome.messages),
            (std::vector<std::string>{
                "result  error turns=0 session= text= errors=[No conversation found with session "
                "ID: q]",
                "end"}));
}

TEST(EngineRun, FailureKindsAndTexts) {
  TempDir dir;
  // The file exists and is a script but may not be executed, which separates "Permission denied"
  // from a missing file.
  const std::string not_executable = dir.file("engine.sh");
  write_file(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0600);
  // A directory that exists for this process but not for the child it starts: the child's
  // /proc/self has no task with our id. So the check before the start passes and the child's
  // own change of directory fails, which must stop the start rather than run the engine here.
  const std::string gone_for_the_child = "/proc/self/task/" + std::to_string(::getpid());
  struct Case {
    const char* name;
    ordered_json steps;
    // Empty for the cases in which the scenario alone brings about the failure.
    std::function<void(engine::Options&)> adjust;
    ErrorKind kind;
    std::vector<std::string> fragments;  // each must stand in the text
    std::size_t messages_before;         // messages delivered before the failure
  };
  // Ordered by how far a run gets: checks before the start, failures in the child before the
  // engine runs, an early exit, output that cannot be read, and an answer that cannot be written.
  // The deeply nested line is valid JSON, so its depth alone is what gets it refused.
  const Case cases[] = {
      {"missing executable",
       {},
       [](auto& o) { o.executable = "/nonexistent/dir/claude"; },
       ErrorKind::start,
       {"/nonexistent/dir/claude", "No such file or directory"},
       0},
      {"not executable",
       {},
       [&](auto& o) { o.executable = not_executable; },
       ErrorKind::start,
       {not_executable, "Permission denied"},
       0},
      {"directory as executable",
       {},
       [&](auto& o) { o.executable = dir.path(); },
       ErrorKind::start,
       {dir.path(), "not a regular file"},
       0},
      {"exec fails after the set-up",
       {},
       [&](auto& o) {
         // The script itself exists and is executable, so the check before the start passes. Its
         // interpreter is missing, which shows only when the child calls execve; that failure has
         // to come back to the parent as a start error.
         write_file(dir.file("lost.sh"), "#!/nonexistent/interpreter\n");
         ::chmod(dir.file("lost.sh").c_str(), 0700);
         o.executable = dir.file("lost.sh");
       },
       ErrorKind::start,
       {dir.file("lost.sh"), "execve: No such file or directory"},
       0},
      {"missing working directory",
       {},
       [](auto& o) { o.working_directory = "/nonexistent/ws"; },
       ErrorKind::start,
       {"/nonexistent/ws", "No such file or directory"},
       0},
      {"working directory the child cannot enter",
       {},
       [&](auto& o) { o.working_directory = gone_for_the_child; },
       ErrorKind::start,
       {"chdir " + gone_for_the_child + ": No such file or directory"},
       0},
      {"exit status without result",
       {{{"text", "partial"}}, {{"stderr", "line one\nfatal: the model said no\n"}}, {{"exit", 3}}},
       nullptr,
       ErrorKind::exited,
       {"exit status 3", "line one\nfatal: the model said no"},
       1},
      {"killed by a signal",
       {{{"stderr", "about to crash\n"}}, {{"signal", SIGSEGV}}},
       nullptr,
       ErrorKind::exited,
       {"signal 11", "about to crash"},
       0},
      {"silent exit",
       {{{"exit", 4}}},
       nullptr,
       ErrorKind::exited,
       {"exit status 4", "nothing on standard error"},
       0},
      {"not JSON",
       {{{"text", "ok"}}, {{"line", "Error: {not json"}}, SUCCESS},
       nullptr,
       ErrorKind::bad_output,
       {"not JSON", "Error: {not json"},
       1},
      {"nested too deep",
       {{{"text", "ok"}}, {{"line", std::string(100000, '[') + std::string(100000, ']')}}, SUCCESS},
       nullptr,
       ErrorKind::bad_output,
       {"nested deeper than 512 levels"},
       1},
      {"pipe broken while answering",
       {{{"close_stdin", true}},
        {{"ask", ordered_json::array({{{"tool_name", "Bash"}}})}},
        {{"hang", true}}},
       nullptr,
       ErrorKind::connection,
       {"Broken pipe"},
       0},
  };
  for (const Case& c : cases) {
    // The start cases have no steps, as the fake never gets to read them.
    const Scenario scenario = Scenario::steps(c.steps);
    engine::Options options = scenario.options();
    if (c.adjust) c.adjust(options);
    const Outcome outcome = drive(options);
    // Asserted, because the lines that follow read the error.
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->kind(), c.kind) << c.name << ": " << outcome.error->what();
    for (const auto& fragment : c.fragments) {
      EXPECT_NE(std::string(outcome.error->what()).find(fragment), std::string::npos)
          << c.name << ": \"" << fragment << "\" missing from: " << outcome.error->what();
    }
    // Messages read before the failure are delivered and not lost. No EndOfStream is counted,
    // since the exception takes its place.
    EXPECT_EQ(outcome.messages.size(), c.messages_before) << c.name;
    // A run that failed in its constructor left no process id to check.
    if (outcome.pid > 0) {
      EXPECT_TRUE(reaped(outcome.pid)) << c.name;
    }
  }
}

// The engine's first line, or else its answer to --version, decides before any permission
// request is answered whether the run may go on.
TEST(EngineRun, RefusesEnginesThatWouldSkipTheApprovals) {
  // Taken from the engine's own constants, so the cases stay right when the supported versions
  // move.
  const std::string minimum(engine::MINIMUM_ENGINE_VERSION);
  const std::string pinned(engine::PINNED_ENGINE_VERSION);
  // Builds an init line in which either member can be missing, as the two are judged separately.
  const auto init = [](std::optional<std::string> mode, std::optional<std::string> version) {
    ordered_json line = {{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}};
    if (mode) line["permissionMode"] = *mode;
    if (version) line["claude_code_version"] = *version;
    return line;
  };
  struct Case {
    const char* name;
    ordered_json init;                 // null: the engine sends no init line
    std::string version_answer;        // what its --version prints
    std::vector<std::string> refusal;  // fragments of the refusal; empty: accepted
  };
  // A mode other than "default" is refused, and so is a version below the minimum. The version in
  // the init line takes precedence: 2.1.1 is refused although --version names the pinned one.
  // Where the init line has a good version, an empty --version answer does no harm.
  const Case cases[] = {
      {"auto mode", init("auto", pinned), pinned, {"permission mode \"auto\"", "skipped"}},
      {"acceptEdits mode", init("acceptEdits", pinned), pinned, {"\"acceptEdits\""}},
      {"default mode", init("default", pinned), "", {}},
      {"no mode member", init(std::nullopt, pinned), "", {}},
      {"old version in the init line", init("default", "2.1.1"), pinned, {"2.1.1", minimum}},
      {"old version from --version",
       init("default", std::nullopt),
       "2.0.0 (Claude Code)",
       {"version 2.0.0 is older than " + minimum}},
      {"no init line, old version", nullptr, "1.0.128 (Claude Code)", {"1.0.128", minimum}},
      {"the minimum itself", init("default", minimum), "", {}},
      {"newer than any tested", init("default", "3.0.0"), "", {}},
      {"newer from --version", init("default", std::nullopt), "2.2.0 (Claude Code)", {}},
      {"no init line, pinned version", nullptr, pinned + " (Claude Code)", {}},
      {"unreadable --version",
       init("default", std::nullopt),
       "Claude Code",
       {"unreadable", "\"Claude Code\"", minimum}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json steps = ordered_json::array();
    if (!c.init.is_null()) steps.push_back({{"json", c.init}});
    // Every case asks for permission, so an accepted engine reaches the callback exactly once and
    // a refused one must not reach it.
    steps.push_back(
        {{"ask", ordered_json::array({{{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}})}});
    steps.push_back(SUCCESS);
    const Scenario scenario(
        ordered_json::object({{"version", c.version_answer}, {"steps", std::move(steps)}}));
    // A path of its own, as the --version answer is kept per executable.
    const std::string executable = scenario.dir.file("claude");
    // The link gives each case an executable path that is new while the program behind it stays
    // the same.
    ASSERT_EQ(::symlink(FAKE_ENGINE_EXE, executable.c_str()), 0);
    engine::Options options = scenario.options();
    options.executable = executable;
    // Captured by reference and read after drive() has returned, when the run can no longer change
    // it.
    int asked = 0;
    options.can_use_tool =
        [&asked](std::string, ordered_json,
                 engine::PermissionContext) -> asio::awaitable<engine::PermissionVerdict> {
      ++asked;
      co_return engine::PermissionVerdict::allowed();
    };
    const Outcome outcome = drive(options);
    if (c.refusal.empty()) {
      ASSERT_FALSE(outcome.error) << outcome.error->what();
      EXPECT_EQ(asked, 1);
      continue;
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), ErrorKind::unsupported);
    for (const std::string& fragment : c.refusal)
      EXPECT_NE(std::string(outcome.error->what()).find(fragment), std::string::npos)
          << outcome.error->what() << " lacks " << fragment;
    // Two checks for one rule: the callback was not asked, and no answer went to the engine by
    // another way either.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(scenario.record()["answers"].empty()) << "no permission answer may be written";
    EXPECT_TRUE(reaped(outcome.pid));
  }
}

TEST(EngineRun, FindsTheEngineOnPath) {
  TempDir bin;
  // Copied into a string, because the pointer from getenv may become invalid once the variable is
  // set again.
  const std::string previous = std::getenv("PATH");
  const Scenario scenario = Scenario::steps(ordered_json::array({SUCCESS}));
  engine::Options options = scenario.options();
  // An empty executable means that "claude" is looked up on PATH.
  options.executable.clear();

  ::setenv("PATH", (bin.path() + ":/nonexistent").c_str(), 1);
  // Both runs are over and PATH is restored before the first assertion, as a failed ASSERT returns
  // at once and would leave the changed PATH to later tests.
  const Outcome missing = drive(options);
  ::symlink(FAKE_ENGINE_EXE, bin.file("claude").c_str());
  const Outcome found = drive(options);
  ::setenv("PATH", previous.c_str(), 1);

  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind(), ErrorKind::start);
  EXPECT_NE(std::string(missing.error->what()).find("\"claude\" not found on PATH"),
            std::string::npos)
      << missing.error->what();
  ASSERT_FALSE(found.error) << found.error->what();
  // The engine is started under the full path at which it was found.
  EXPECT_EQ(scenario.record()["argv"][0], bin.file("claude"));
}

TEST(EngineRun, KeepsTheEnginesStandardErrorToItself) {
  // Our own standard error goes to a file for the length of the run.
  TempDir dir;
  const std::string captured = dir.file("stderr");
  // Flushed before the switch, so text still buffered goes to the real standard error and not into
  // the capture file.
  std::fflush(stderr);
  // The duplicate keeps the real standard error open while descriptor 2 points to the file; it is
  // put back before any assertion can leave the test.
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);
  // The flood is 1 << 20, that is 1,048,576 bytes, far more than a pipe holds by default on Linux.
  // An engine whose standard error nobody read would block before its result.
  const Scenario scenario = Scenario::steps(ordered_json::array(
      {{{"stderr", "ENGINE-DIAGNOSTIC-1\n"}}, {{"flood_stderr", 1 << 20}}, SUCCESS}));
  const Outcome outcome = drive(scenario.options());
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);

  ASSERT_FALSE(outcome.error) << outcome.error->what();
  EXPECT_EQ(read_file(captured).find("ENGINE-DIAGNOSTIC"), std::string::npos);
  EXPECT_EQ(read_file(captured).find("eeee"), std::string::npos);
  // A megabyte of it neither blocks the engine nor is kept whole.
  EXPECT_LE(outcome.stderr_tail.size(), 16u * 1024);
  // What is kept is the end of the output and not its beginning, since the last lines are the ones
  // that explain a failure.
  EXPECT_TRUE(outcome.stderr_tail.ends_with("end of flood\n")) << outcome.stderr_tail.substr(0, 80);
}

TEST(EngineRun, PicksTheScriptOfEachStartInTurn) {
  // Two scripts for three starts: the first fails, the second succeeds, and the third start
  // repeats the last script. All of them use one Scenario, and the order of the calls below
  // decides which script is played.
  const Scenario scenario(
      ordered_json::object({{"runs", ordered_json::array({
                                         ordered_json::array({{{"exit", 5}}}),
                                         ordered_json::array({{{"text", "second"}}, SUCCESS}),
                                     })}}));
  EXPECT_TRUE(drive(scenario.options()).error);
  EXPECT_EQ(dumps(drive(scenario.options()).messages).front(), "assistant text second");
  EXPECT_EQ(dumps(drive(scenario.options()).messages).front(), "assistant text second");
}

TEST(EngineRun, CallbackFailureFailsTheRun) {
  const Scenario scenario = Scenario::steps(
      ordered_json::array({{{"ask", ordered_json::array({{{"tool_name", "Bash"}}})}}, SUCCESS}));
  engine::Options options = scenario.options();
  options.can_use_tool =
      [](std::string, ordered_json,
         engine::PermissionContext) -> asio::awaitable<engine::PermissionVerdict> {
    throw std::runtime_error("cannot write .state.json: No space left on device");
    // Never reached, but it makes the lambda a coroutine. The exception is then thrown when the
    // callback is awaited and not while it is being called.
    co_return engine::PermissionVerdict::allowed();
  };
  const Outcome outcome = drive(options);
  ASSERT_TRUE(outcome.error);
  // The failure gets a kind of its own and keeps the original text, so the cause can be told from
  // a fault of the engine.
  EXPECT_EQ(outcome.error->kind(), ErrorKind::callback);
  EXPECT_NE(std::string(outcome.error->what()).find("No space left on device"), std::string::npos);
  EXPECT_TRUE(reaped(outcome.pid));
}

// Cancellation in every way a run can be stopped, at the two places where it waits: for the
// engine's next line, and for a permission callback. The engine has started a child of its
// own, which must go too.
TEST(EngineRun, CancellationKillsTheProcessGroupAndReapsIt) {
  // From outside through the coroutine that awaits next(), through the run's own method, or by
  // ending its lifetime.
  enum class Stop { cancel_awaiting_coroutine, cancel_method, destroy_run };
  struct Case {
    const char* name;
    Stop stop;
    bool during_callback;
  };
  const Case cases[] = {
      {"cancel the awaiting coroutine while reading", Stop::cancel_awaiting_coroutine, false},
      {"cancel() while reading", Stop::cancel_method, false},
      {"destroy the run after a message", Stop::destroy_run, false},
      {"cancel the awaiting coroutine during a callback", Stop::cancel_awaiting_coroutine, true},
      {"cancel() during a callback", Stop::cancel_method, true},
      {"destroy the run during a callback", Stop::destroy_run, true},
  };
  for (const Case& c : cases) {
    // The sleeper is started before the text, so the grandchild already exists when the first
    // message arrives and the stop can begin.
    ordered_json steps = ordered_json::array({{{"spawn_sleeper", true}}, {{"text", "first"}}});
    if (c.during_callback)
      steps.push_back({{"ask", ordered_json::array({{{"tool_name", "Bash"}}})}});
    // Keeps the engine from ending by itself: whatever ends the run is the stop under test.
    steps.push_back({{"hang", true}});
    const Scenario scenario = Scenario::steps(steps);
    HeldCallbacks held;
    engine::Options options = scenario.options();
    options.can_use_tool = held.callback();

    asio::io_context io;
    // Bound to the first coroutine's completion below; emitting it cancels whatever that coroutine
    // is waiting for at the time.
    asio::cancellation_signal stop_signal;
    Outcome outcome;
    // Held outside the coroutine so that the second one can call cancel() on it or destroy it
    // while the first is still waiting.
    std::unique_ptr<engine::Run> run;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          run = std::make_unique<engine::Run>(co_await asio::this_coro::executor, options);
          outcome.pid = run->pid();
          outcome.messages.push_back(co_await run->next());
          // Here the run is destroyed between two messages, with no next() pending, so the
          // coroutine does it itself and ends normally.
          if (c.stop == Stop::destroy_run && !c.during_callback) {
            run.reset();
            co_return;
          }
          outcome.messages.push_back(co_await run->next());  // waits until stopped
        },
        asio::bind_cancellation_slot(
            stop_signal.slot(), [&](std::exception_ptr failure) { record_end(outcome, failure); }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Waits until the run is at the place this case is about: one message read and, if
          // wanted, the callback running. A stop that came earlier would test something else.
          // "finished" covers the case that has already destroyed its run.
          const bool waiting = co_await eventually([&] {
            return outcome.finished ||
                   (outcome.messages.size() == 1 && (!c.during_callback || held.running == 1));
          });
          EXPECT_TRUE(waiting) << c.name;
          if (outcome.finished) co_return;
          switch (c.stop) {
            case Stop::cancel_awaiting_coroutine:
              stop_signal.emit(asio::cancellation_type::terminal);
              break;
            case Stop::cancel_method:
              run->cancel();
              break;
            case Stop::destroy_run:
              // The other coroutine is still inside next() at this point, so destroying the run
              // also has to end that wait; "finished" below checks that it did.
              run.reset();
              break;
          }
        },
        asio::detached);
    io.run_for(DEADLINE);

    EXPECT_TRUE(outcome.finished) << c.name;
    EXPECT_FALSE(outcome.error) << c.name << ": " << outcome.error->what();
    ASSERT_GT(outcome.pid, 0) << c.name;
    // Has to be asked once: waitpid on a zombie returns its id and reaps it, so a second call
    // would say yes even if the run had left one behind.
    EXPECT_TRUE(reaped(outcome.pid)) << c.name << ": the engine was not reaped";
    EXPECT_FALSE(process_running(outcome.pid)) << c.name;
    const ordered_json children = scenario.record()["children"];
    ASSERT_EQ(children.size(), 1u) << c.name;
    const pid_t sleeper = children[0].get<pid_t>();
    // The sleeper is the engine's child and not ours, so waitpid cannot tell us about it. It is
    // polled instead, as its end may become visible a little after that of the engine.
    EXPECT_TRUE(wait_until([&] { return !process_running(sleeper); })) << c.name;
    if (process_running(sleeper)) ::kill(sleeper, SIGKILL);  // leave nothing behind on failure
    if (c.during_callback) {
      // The callback must have seen the cancellation as operation_aborted and have ended, or it
      // would go on working for a run that no longer exists.
      ASSERT_EQ(held.calls.size(), 1u) << c.name;
      EXPECT_TRUE(held.calls[0]->cancelled) << c.name << ": the callback was not cancelled";
      EXPECT_EQ(held.running, 0) << c.name;
    }
    // Destroying the run is left out, because in one of its two cases the coroutine ends normally.
    if (c.stop != Stop::destroy_run) {
      EXPECT_TRUE(outcome.aborted) << c.name;
    }
    // A run that was cancelled still exists here. It goes before the loop and the callbacks it
    // refers to.
    run.reset();
  }
}

}  // namespace
