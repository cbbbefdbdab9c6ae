// The engine client with the real engine, run offline against the scripted model endpoint,
// with HOME in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <cstdlib>
#include <sstream>

#include "engine/run.h"
#include "engine_scripts.h"
#include "scripted_endpoint.h"
#include "test_support.h"

using namespace zererir;

namespace {

using engine::AssistantMessage;
using engine::EndOfStream;
using engine::Message;
using engine::ResultMessage;
using engine::ToolUseBlock;
using nlohmann::ordered_json;
// Bounds each call of drive, not a whole test: a test that makes three runs may take up to three
// times this long.
constexpr auto DEADLINE = std::chrono::seconds(120);

const std::string TOKEN = "e2e-client-token";
using e2e::MODEL;

using Endpoint = ScriptedEndpoint;  // its scenario: the list of replies, in turn
using e2e::bash_reply;
using e2e::text_reply;

// What one run delivered.
struct Outcome {
  // In order of arrival. A run that ends normally leaves an EndOfStream as the last element.
  std::vector<Message> messages;
  std::vector<std::string> asked;  // tool names the permission callback was asked about
  // Stays empty when the run ended without an EngineError, and also when the deadline cut it off,
  // so `finished` has to be read with it.
  std::string failure;             // kind name and text of an EngineError
  bool finished = false;

  // Searches from the back, past the closing EndOfStream, so the latest result wins. The pointer
  // leads into `messages` and is valid while this Outcome lives; it is null when no result came,
  // which is why tests assert it before use.
  const ResultMessage* result() const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (const auto* found = std::get_if<ResultMessage>(&*it)) return found;
    return nullptr;
  }
  // Keeps order and duplicates, so comparing with a list of one "Bash" also proves that the tool
  // was used just once.
  std::vector<std::string> tools_used() const {
    std::vector<std::string> names;
    for (const auto& message : messages) {
      if (const auto* assistant = std::get_if<AssistantMessage>(&message))
        for (const auto& block : assistant->content)
          if (const auto* tool = std::get_if<ToolUseBlock>(&block)) names.push_back(tool->name);
    }
    return names;
  }
};

class RealEngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
    e2e::drop_engine_environment();
    // gtest builds a new fixture for each test, so the directory cannot exist yet. A failure here
    // keeps the test body from running.
    ASSERT_EQ(::mkdir(workspace().c_str(), 0700), 0);
  }

  std::string workspace() const { return _home.file("workspace"); }

  // The settings shared by the runs. Tests adjust the returned copy, for example `resume` or
  // `allowed_tools`; `can_use_tool` is left out because drive sets it.
  engine::Options options(const Endpoint& endpoint, const std::string& prompt) const {
    engine::Options options;
    options.prompt = prompt;
    options.executable = e2e::engine_exe();
    options.working_directory = workspace();
    options.environment = e2e::engine_environment(endpoint.base_url(), TOKEN, _home.path());
    return options;
  }

  // Runs to the end; the callback answers every permission request with `verdict`.
  Outcome drive(engine::Options options, const engine::PermissionVerdict& verdict) {
    // Declared before the io_context, so it is destroyed after it. When the deadline passes, a
    // suspended coroutine and the permission callback still refer to this object until the context
    // is gone.
    Outcome outcome;
    options.can_use_tool =
        [&outcome, verdict](
            std::string tool, ordered_json,
            engine::PermissionContext) -> asio::awaitable<engine::PermissionVerdict> {
      outcome.asked.push_back(tool);
      co_return verdict;
    };
    asio::io_context io;
    // Nothing runs yet: the coroutine starts inside run_for. Its captures by reference hold
    // because drive does not return before that call does.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Local to the coroutine, so the run is destroyed as soon as the loop ends or next()
          // throws, before the completion handler sees the outcome.
          engine::Run run(co_await asio::this_coro::executor, std::move(options));
          while (true) {
            Message message = co_await run.next();
            // Read before the move below, so that the loop does not depend on a moved-from
            // message.
            const bool end = std::holds_alternative<EndOfStream>(message);
            outcome.messages.push_back(std::move(message));
            if (end) break;
          }
        },
        [&](std::exception_ptr failure) {
          // Set ahead of the early return, so success and failure both count as finished; it stays
          // false if the deadline comes first.
          outcome.finished = true;
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const engine::EngineError& error) {
            outcome.failure = std::string(error.kind_name()) + ": " + error.what();
          }
        });
    // Returns early once the context has no work left, so a normal run does not wait for the
    // deadline.
    io.run_for(DEADLINE);
    // An ASSERT cannot be used in a function that returns a value, so after a timeout the caller
    // still gets the messages collected so far.
    EXPECT_TRUE(outcome.finished) << "the run did not end within the deadline";
    return outcome;
  }

  TempDir _home;
};

TEST_F(RealEngineClientTest, PermissionVerdictsReachTheEngine) {
  struct Case {
    const char* name;
    engine::PermissionVerdict verdict;
    bool file_made;
    bool is_error;
    // Two when the run goes on: the first request is answered with the Bash call, the second
    // carries the tool result back and gets the closing text. An interrupt ends the run after the
    // first.
    std::size_t conversation_requests;
  };
  const Case cases[] = {
      {"allow", engine::PermissionVerdict::allowed(), true, false, 2},
      {"deny", engine::PermissionVerdict::denied("禁止写入协议文件 output.log，请改用其他方式"),
       false, false, 2},
      {"deny with interrupt", engine::PermissionVerdict::denied("审批超时，已自动拒绝", true),
       false, true, 1},
  };
  for (const Case& c : cases) {
    // The workspace is shared by the cases, so the file of the "allow" case must go before "deny"
    // checks that none was made. The endpoint is new for each case, which restarts the replies and
    // the request count.
    const std::string made = workspace() + "/made.txt";
    ::unlink(made.c_str());
    const Endpoint endpoint(ordered_json::array(
        {bash_reply("echo made > made.txt"), text_reply("The command has finished.")}));
    const Outcome outcome = drive(options(endpoint, "Make the file."), c.verdict);
    ASSERT_TRUE(outcome.failure.empty()) << c.name << ": " << outcome.failure;
    EXPECT_EQ(outcome.asked, std::vector<std::string>{"Bash"}) << c.name;
    EXPECT_EQ(outcome.tools_used(), std::vector<std::string>{"Bash"}) << c.name;
    EXPECT_EQ(file_exists(made), c.file_made) << c.name;
    ASSERT_TRUE(outcome.result()) << c.name;
    EXPECT_EQ(outcome.result()->is_error, c.is_error) << c.name;
    const auto conversation = endpoint.conversation();
    ASSERT_EQ(conversation.size(), c.conversation_requests) << c.name;
    if (c.is_error) {
      EXPECT_EQ(outcome.result()->subtype, "error_during_execution") << c.name;
    } else {
      EXPECT_EQ(outcome.result()->result, "The command has finished.") << c.name;
    }
    if (!c.verdict.allow && !c.verdict.interrupt) {
      // Index 1 exists here: a denial without interrupt expects two requests, and the size was
      // asserted above.
      const ordered_json& fed_back = conversation[1]["tool_results"];
      ASSERT_EQ(fed_back.size(), 1u) << c.name;
      EXPECT_EQ(fed_back[0]["content"], c.verdict.message) << c.name;
    }
  }
}

TEST_F(RealEngineClientTest, AutoApprovedToolsAreNotAskedAbout) {
  const Endpoint endpoint(
      ordered_json::array({bash_reply("echo made > made.txt"), text_reply("Done.")}));
  engine::Options run_options = options(endpoint, "Make the file.");
  run_options.allowed_tools = {"Read", "Bash"};
  // The verdict is a denial on purpose: if the engine did ask, `asked` would show it and the
  // command would be refused.
  const Outcome outcome = drive(run_options, engine::PermissionVerdict::denied("asked"));
  ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
  EXPECT_TRUE(outcome.asked.empty());
  EXPECT_TRUE(file_exists(workspace() + "/made.txt"));
  ASSERT_TRUE(outcome.result());
  EXPECT_FALSE(outcome.result()->is_error);
}

TEST_F(RealEngineClientTest, WorkingDirectoryAndEnvironmentReachTheEngine) {
  const Endpoint endpoint(
      ordered_json::array({bash_reply("pwd > where.txt; env > env.txt"), text_reply("Done.")}));
  const Outcome outcome =
      drive(options(endpoint, "Show me."), engine::PermissionVerdict::allowed());
  ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
  EXPECT_EQ(read_file(workspace() + "/where.txt"), workspace() + "\n");
  const std::string environment = read_file(workspace() + "/env.txt");
  for (const auto& [name, value] :
       e2e::engine_environment(endpoint.base_url(), TOKEN, _home.path())) {
    if (name == "ANTHROPIC_AUTH_TOKEN") continue;  // below
    const std::string variable = name + "=" + value;
    // The newlines on both sides demand a whole line, so a value of /a is not satisfied by a line
    // holding /a/b.
    EXPECT_NE(environment.find("\n" + variable + "\n"), std::string::npos) << variable;
  }
  // The credential is not for the shell's eyes; the endpoint shows that it arrived.
  const auto conversation = endpoint.conversation();
  ASSERT_FALSE(conversation.empty());
  EXPECT_EQ(conversation[0]["body"]["model"], MODEL);
  EXPECT_TRUE(
      conversation[0]["headers"]["authorization"].get<std::string>().starts_with("sha256:"));
}

TEST_F(RealEngineClientTest, ResumeContinuesTheSessionOfAnEarlierRun) {
  // One endpoint serves both runs, so the second run gets the second reply and its request is
  // recorded after the first.
  const Endpoint endpoint(
      ordered_json::array({text_reply("I will remember."), text_reply("It was pineapple.")}));
  const Outcome first = drive(options(endpoint, "Remember the word pineapple."),
                              engine::PermissionVerdict::allowed());
  ASSERT_TRUE(first.failure.empty()) << first.failure;
  ASSERT_TRUE(first.result());
  const std::string session = first.result()->session_id;
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(session.size(), 36u) << session;

  engine::Options again = options(endpoint, "Which word?");
  again.resume = session;
  again.effort = "low";
  const Outcome second = drive(again, engine::PermissionVerdict::allowed());
  ASSERT_TRUE(second.failure.empty()) << second.failure;
  ASSERT_TRUE(second.result());
  EXPECT_FALSE(second.result()->is_error);
  EXPECT_EQ(second.result()->result, "It was pineapple.");
  const auto conversation = endpoint.conversation();
  ASSERT_EQ(conversation.size(), 2u);
  // Searched as serialized JSON, whatever the nesting of the messages. This works because neither
  // sentence holds a character that JSON escapes.
  const std::string history = conversation[1]["body"]["messages"].dump();
  EXPECT_NE(history.find("Remember the word pineapple."), std::string::npos) << history;
  EXPECT_NE(history.find("I will remember."), std::string::npos) << history;
}

TEST_F(RealEngineClientTest, ResumeWithAnUnknownSessionNamesTheSession) {
  const Endpoint endpoint(ordered_json::array({text_reply("unused")}));
  engine::Options run_options = options(endpoint, "Go on.");
  run_options.resume = "0f5c3b1e-93a4-4b53-8d0c-6a1f2f0e9d77";
  const Outcome outcome = drive(run_options, engine::PermissionVerdict::allowed());
  // The refusal may arrive as an EngineError or as an error result, so the text of both is
  // gathered and either one satisfies the test.
  std::string text = outcome.failure;
  if (const ResultMessage* result = outcome.result()) {
    EXPECT_TRUE(result->is_error);
    text += result->result;
    for (const auto& error : result->errors) text += error;
  }
  std::string lower = text;
  // The cast matters: std::tolower is undefined for negative values, which bytes outside ASCII
  // have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("session"), std::string::npos) << text;
  // The run must fail before any conversation request reaches the model, so the scripted reply
  // stays unused.
  EXPECT_TRUE(endpoint.conversation().empty());
}

}  // namespace
