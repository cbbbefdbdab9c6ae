// The scripted model endpoint, first spoken to directly over HTTP, then driven by the real
// engine the way the daemon drives it: stream-json on standard input and output, permission
// requests answered on the control channel, HOME in a temporary directory.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_scripts.h"
#include "process/exit_wait.h"
#include "process/spawn.h"
#include "scripted_endpoint.h"
#include "test_support.h"

// Checks the scripted endpoint from two sides: what a client gets back from it, and what the
// endpoint recorded about the request. The first tests send requests with `http` and rebuild
// streamed replies with `parse_stream`. The later ones spawn the real engine through
// `EngineProcess`, where `start` writes the initialize request and the prompt. A test then reads
// messages in arrival order, answers permission requests, closes the engine's input and waits for
// its exit before it looks at the records. Scripted replies are used up in order, so the order of
// requests within a test matters.
extern char** environ;

using namespace zererir;

namespace {

using json = nlohmann::ordered_json;
using std::chrono::seconds;

const std::string SCENARIOS = std::string(SOURCE_DIR) + "/tests/fakes/scenarios/";
// Bounds one wait, not a whole test: each call of `next_message` starts its own 60 seconds, and so
// does the wait for the exit.
constexpr auto DEADLINE = seconds(60);

// A scenario among the endpoint's samples.
ScriptedEndpoint::ScenarioFile sample(const std::string& name) { return {SCENARIOS + name}; }

// ---- a small HTTP client ----

struct HttpReply {
  // A long because curl writes the response code through a pointer to long.
  long status = 0;
  std::string body;
};

// Curl may call this several times for one body, hence the append. Returning less than the size
// received would make curl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Throws when the transfer itself fails. An HTTP error status such as 404 or 529 is an ordinary
// return, so tests can compare it.
HttpReply http(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {}) {
  CURL* curl = curl_easy_init();
  curl_slist* header_list = nullptr;
  // Curl copies the header text into the list, so the strings need not outlive this loop.
  for (const auto& header : headers) header_list = curl_slist_append(header_list, header.c_str());
  header_list = curl_slist_append(header_list, "Content-Type: application/json");
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Ignores proxies named in the environment, so the request goes straight to the host in the URL.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  // Curl keeps the pointer and does not copy the body, so `body` has to stay alive until the
  // transfer is done. The length is taken up to the first null byte.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  // Must be the address of a std::string, since `collect` casts the pointer back to that type
  // unchecked.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list may be freed only after the transfer, which still reads it. The status was fetched
  // before the cleanup because the handle is gone afterwards.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  // Tested after the cleanup, so that the throw leaves neither the handle nor the header list
  // behind.
  if (code != CURLE_OK)
    throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(code));
  return reply;
}

// A server-sent event stream taken apart: the event names in order and the message they
// build, content blocks reassembled from their deltas.
struct StreamedMessage {
  std::vector<std::string> events;
  // An array from the start and not null, so a stream without blocks compares equal to an empty
  // JSON array.
  json content = json::array();
  std::string stop_reason;
  json start_usage;  // as message_start reports it
  json delta_usage;  // as message_delta reports it
};

// Goes line by line: an "event: " line only adds its name, while the "data: " line does the work,
// chosen by the "type" inside its JSON. This relies on the JSON of one event standing on a single
// data line.
StreamedMessage parse_stream(const std::string& body) {
  StreamedMessage message;
  std::vector<std::string> partial_inputs;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("event: ")) message.events.push_back(line.substr(7));
    if (!line.starts_with("data: ")) continue;
    const json data = json::parse(line.substr(6));
    if (data["type"] == "message_start") {
      message.start_usage = data["message"]["usage"];
    } else if (data["type"] == "content_block_start") {
      // The block and its input buffer are added together, so both lists share the index that
      // later deltas name. Blocks therefore have to start in index order from 0.
      message.content.push_back(data["content_block"]);
      partial_inputs.emplace_back();
    } else if (data["type"] == "content_block_delta") {
      const json& delta = data["delta"];
      const std::size_t index = data["index"];
      // Text can be appended at once. Tool input arrives as pieces of JSON text that need not
      // parse alone, such as {"comm and then and":"ls"}, so they are only joined here.
      if (delta["type"] == "text_delta")
        message.content[index]["text"] =
            message.content[index]["text"].get<std::string>() + delta["text"].get<std::string>();
      else
        partial_inputs[index] += delta["partial_json"].get<std::string>();
    } else if (data["type"] == "message_delta") {
      message.stop_reason = data["delta"]["stop_reason"];
      message.delta_usage = data["usage"];
    }
  }
  // Puts the joined input in place of the one announced at the block's start. A tool use that
  // received no input delta would make the parse throw, as an empty text is not JSON.
  for (std::size_t i = 0; i < message.content.size(); ++i)
    if (message.content[i]["type"] == "tool_use")
      message.content[i]["input"] = json::parse(partial_inputs[i]);
  return message;
}

// ---- the endpoint on its own ----

TEST(ModelEndpointTest, AnswersEachKindOfRequestAndConsumesStepsOnlyForTheConversation) {
  TempDir directory;
  const std::string scenario = directory.file("scenario.json");
  write_file(scenario, R"({"replies": [
      [{"type": "text", "text": "first"}],
      [{"type": "text", "text": "second"}]],
    "default": [{"type": "text", "text": "fallback"}]})");
  ScriptedEndpoint endpoint(ScriptedEndpoint::ScenarioFile{scenario});
  // Members to be spliced into request bodies. Carrying tools is what sets a conversation apart
  // from a side request in these cases, apart from the warm-up, which has tools and still counts
  // as a side request.
  const std::string tools = R"("tools": [{"name": "Bash"}])";
  const std::string messages = R"("messages": [{"role": "user", "content": "hi"}])";

  // `step` is the index of the scripted reply that was used, or null when the request used none.
  struct Case {
    std::string label, method, path, body;
    long status;
    std::string text;  // the reply's text, for message requests
    std::string kind;
    json step;
  };
  // The order is part of the test. Two side requests come first, and the conversation after them
  // still gets "first" at step 0, which shows that they consumed nothing. The next conversation
  // gets step 1, and the third finds the two replies used up and gets the default with a null
  // step.
  const Case cases[] = {
      {"streamed side request", "POST", "/v1/messages?beta=true",
       R"({"model": "m", "stream": true, )" + messages + "}", 200, "Done.", "side", nullptr},
      {"sub-agent warm-up", "POST", "/v1/messages?beta=true",
       R"({"model": "m", "stream": true, )" + tools +
           R"(, "messages": [{"role": "user", "content": [{"type": "text", "text": "Warmup"}]}]})",
       200, "Done.", "side", nullptr},
      {"streamed conversation", "POST", "/v1/messages?beta=true",
       R"({"model": "m", "stream": true, )" + tools + ", " + messages + "}", 200, "first",
       "conversation", 0},
      {"plain conversation", "POST", "/v1/messages",
       R"({"model": "m", )" + tools + ", " + messages + "}", 200, "second", "conversation", 1},
      {"conversation past the scenario", "POST", "/v1/messages?beta=true",
       R"({"model": "m", "stream": true, )" + tools + ", " + messages + "}", 200, "fallback",
       "conversation", nullptr},
      {"token count", "POST", "/v1/messages/count_tokens?beta=true",
       R"({"model": "m", )" + messages + "}", 200, "", "count_tokens", nullptr},
      {"GET of the base URL", "GET", "/", "", 200, "", "other", nullptr},
      {"unknown POST", "POST", "/v1/elsewhere", "{}", 404, "", "other", nullptr},
      {"body that is not JSON", "POST", "/v1/messages", "{oops", 400, "", "other", nullptr},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http(c.method, endpoint.base_url() + c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.label << ": " << reply.body;
    if (!c.text.empty()) {
      // The body is parsed only for cases that expect text, so the one that is deliberately not
      // JSON does not get here. A body without "stream" counts as plain.
      const bool streamed = json::parse(c.body).value("stream", false);
      const json content =
          streamed ? parse_stream(reply.body).content : json::parse(reply.body)["content"];
      // The text goes into the JSON literal unescaped, so a case's text must not contain quotes or
      // backslashes.
      EXPECT_EQ(content, json::parse(R"([{"type": "text", "text": ")" + c.text + R"("}])"))
          << c.label;
    }
    if (c.kind == "count_tokens") {
      EXPECT_TRUE(json::parse(reply.body).contains("input_tokens")) << reply.body;
    }
    // Requests are sent one at a time, so the newest record belongs to the request just answered.
    const json last = endpoint.records().back();
    EXPECT_EQ(last["kind"], c.kind) << c.label;
    EXPECT_EQ(last["step"], c.step) << c.label;
    EXPECT_EQ(last["method"], c.method) << c.label;
  }
}

// The sample's first reply is a text block followed by a tool use, each sent with a single delta.
// That makes nine events: one start, three for each of the two blocks, then the message delta and
// the stop.
TEST(ModelEndpointTest, StreamsTextAndToolUseInTheVendorsEventOrder) {
  ScriptedEndpoint endpoint(sample("bash_tool_use.json"));
  const HttpReply reply =
      http("POST", endpoint.base_url() + "/v1/messages?beta=true",
           R"({"model": "m", "stream": true, "tools": [{"name": "Bash"}], "messages": []})");
  const StreamedMessage message = parse_stream(reply.body);

  const std::vector<std::string> expected_events = {
      "message_start",      "content_block_start", "content_block_delta",
      "content_block_stop", "content_block_start", "content_block_delta",
      "content_block_stop", "message_delta",       "message_stop"};
  EXPECT_EQ(message.events, expected_events);
  EXPECT_EQ(message.stop_reason, "tool_use");
  ASSERT_EQ(message.content.size(), 2u);
  EXPECT_EQ(message.content[0]["text"], "I will create the file.");
  EXPECT_EQ(message.content[1]["name"], "Bash");
  // Comparing the dumped text pins the order of the keys too, which ordered_json keeps as it was
  // received.
  EXPECT_EQ(message.content[1]["input"].dump(),
            R"({"command":"echo scripted > made_by_bash.txt","description":"Create a file"})");
  EXPECT_TRUE(message.content[1]["id"].get<std::string>().starts_with("toolu_"));
}

// The engine prices the usage a reply reports, so these figures set what a scripted run costs.
TEST(ModelEndpointTest, RepliesReportTheirUsageOrAnHttpError) {
  TempDir directory;
  const std::string scenario = directory.file("scenario.json");
  // Five replies, used from the top by the conversation cases below. The priced reply stands twice
  // so that it can be checked both streamed and plain. The "usage" at the end applies to replies
  // that bring none of their own.
  write_file(scenario, R"({"replies": [
      {"content": [{"type": "text", "text": "priced"}],
       "usage": {"input_tokens": 1200, "output_tokens": 340}},
      {"content": [{"type": "text", "text": "priced"}],
       "usage": {"input_tokens": 1200, "output_tokens": 340}},
      [{"type": "text", "text": "plain"}],
      {"error": {"status": 403, "type": "permission_error", "message": "no entry"}},
      {"error": {"status": 529}}],
    "default": [{"type": "text", "text": "fallback"}],
    "usage": {"input_tokens": 7, "output_tokens": 9}})");
  ScriptedEndpoint endpoint(ScriptedEndpoint::ScenarioFile{scenario});
  const std::string conversation =
      R"("tools": [{"name": "Bash"}], "messages": [{"role": "user", "content": "hi"}])";
  const std::string side = R"("messages": [{"role": "user", "content": "hi"}])";

  struct Case {
    std::string label;
    bool streamed;
    std::string members;  // of the request body besides "model" and "stream"
    long status;
    std::string text;  // of a message; empty for an error
    std::int64_t input_tokens, output_tokens;
    std::string error_type, error_message;  // of an error
  };
  // The first five cases use up the five replies in order, so a case added or moved here needs the
  // scenario changed with it. The sixth falls back to the default at 7 and 9 tokens. The last
  // carries no tools and is therefore a side request, which reports 1 and 1 and not the scenario's
  // usage.
  const Case cases[] = {
      {"own usage, streamed", true, conversation, 200, "priced", 1200, 340, "", ""},
      {"own usage, plain", false, conversation, 200, "priced", 1200, 340, "", ""},
      {"the scenario's usage", true, conversation, 200, "plain", 7, 9, "", ""},
      {"error reply", true, conversation, 403, "", 0, 0, "permission_error", "no entry"},
      {"error reply of status alone", true, conversation, 529, "", 0, 0, "invalid_request_error",
       "scripted error"},
      {"default reply, with the scenario's usage", true, conversation, 200, "fallback", 7, 9, "",
       ""},
      {"side request, at the least a reply costs", true, side, 200, "Done.", 1, 1, "", ""},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"model": "m", "stream": )" +
                             std::string(c.streamed ? "true" : "false") + ", " + c.members + "}";
    const HttpReply reply = http("POST", endpoint.base_url() + "/v1/messages?beta=true", body);
    ASSERT_EQ(reply.status, c.status) << c.label << ": " << reply.body;
    // An empty text marks an error case. The error comes as one plain JSON body even though the
    // request asked for a stream, so it is parsed whole.
    if (c.text.empty()) {
      const json error = json::parse(reply.body);
      EXPECT_EQ(error["type"], "error") << c.label;
      EXPECT_EQ(error["error"]["type"], c.error_type) << c.label;
      EXPECT_EQ(error["error"]["message"], c.error_message) << c.label;
      continue;
    }
    if (c.streamed) {
      // As the vendor streams it: the input at the start, the whole output in the delta.
      const StreamedMessage message = parse_stream(reply.body);
      EXPECT_EQ(message.content[0]["text"], c.text) << c.label;
      EXPECT_EQ(message.start_usage["input_tokens"], c.input_tokens) << c.label;
      // The start may count at most one output token. A reply of 340 that already reported them
      // here as well as in the delta would fail.
      EXPECT_LE(message.start_usage["output_tokens"].get<std::int64_t>(), 1) << c.label;
      EXPECT_EQ(message.delta_usage["output_tokens"], c.output_tokens) << c.label;
    } else {
      const json message = json::parse(reply.body);
      EXPECT_EQ(message["content"][0]["text"], c.text) << c.label;
      EXPECT_EQ(message["usage"]["input_tokens"], c.input_tokens) << c.label;
      EXPECT_EQ(message["usage"]["output_tokens"], c.output_tokens) << c.label;
    }
  }
}

// Sends one token in two headers and looks for it in the record. The digest covers the whole
// header value, so the authorization digest includes the "Bearer " prefix and differs from the
// other one.
TEST(ModelEndpointTest, RecordsCredentialsAsDigestsOnly) {
  ScriptedEndpoint endpoint(sample("text_reply.json"));
  const std::string token = "credential-that-must-not-be-stored";
  http("POST", endpoint.base_url() + "/v1/messages", R"({"model": "m", "messages": []})",
       {"Authorization: Bearer " + token, "x-api-key: " + token});

  // Header names are recorded in lower case, although the request spelled "Authorization" with a
  // capital.
  const json headers = endpoint.records().at(0)["headers"];
  EXPECT_EQ(headers["authorization"], "sha256:" + sha256_hex("Bearer " + token));
  EXPECT_EQ(headers["x-api-key"], "sha256:" + sha256_hex(token));
  // Searches the complete record, so the token would be found in any field and not just in the two
  // headers.
  EXPECT_EQ(endpoint.record_text().find(token), std::string::npos);
}

// Runs the endpoint as a program of its own, since the exit status and the text on standard error
// are what is tested. Each refusal has to exit with 2 and name both the cause and the scenario's
// path.
TEST(ModelEndpointTest, RefusesBadScenariosNamingTheCause) {
  TempDir directory;
  struct Case {
    std::string label, content, expected;
  };
  // Most contents are a bare array of replies, a form accepted beside the object with "replies".
  // The messages therefore concern the reply inside and not the outer shape.
  const Case cases[] = {
      {"not JSON", "[[{", "invalid scenario"},
      {"no replies member", R"({"default": []})", "missing \"replies\""},
      {"reply not an array", R"([{"type": "text", "text": "x"}])", "array of blocks"},
      {"empty reply", "[[]]", "at least one block"},
      {"unknown block type", R"([[{"type": "image"}]])", "\"text\" or \"tool_use\""},
      {"tool use without name", R"([[{"type": "tool_use", "input": {}}]])", "\"name\""},
      {"tool input not an object", R"([[{"type": "tool_use", "name": "Bash", "input": 1}]])",
       "\"input\""},
      {"usage not an object", R"({"replies": [], "usage": 5})", "\"usage\" must be an object"},
      {"negative token count",
       R"([{"content": [{"type": "text", "text": "x"}], "usage": {"input_tokens": -1}}])",
       "\"input_tokens\" must be a whole number >= 0"},
      {"unknown member of a reply", R"([{"content": [{"type": "text", "text": "x"}], "cost": 1}])",
       "unknown member \"cost\""},
      {"error without status", R"([{"error": {"message": "x"}}])", "\"status\""},
      {"error status that is no error", R"([{"error": {"status": 200}}])", "400 to 599"},
      {"error beside content",
       R"([{"error": {"status": 403}, "content": [{"type": "text", "text": "x"}]}])",
       "nothing but its \"error\""},
  };
  for (const auto& c : cases) {
    const std::string scenario = directory.file("scenario.json");
    write_file(scenario, c.content);
    const ProcessResult result = run_program(
        MODEL_ENDPOINT_EXE, {"--scenario", scenario, "--record", directory.file("record")});
    EXPECT_EQ(result.exit_status, 2) << c.label;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.label << ": " << result.err;
    EXPECT_NE(result.err.find(scenario), std::string::npos) << c.label << ": " << result.err;
  }
  // A scenario that cannot be opened is refused with the same status, but with the system's own
  // error text.
  const ProcessResult missing = run_program(
      MODEL_ENDPOINT_EXE,
      {"--scenario", directory.file("absent.json"), "--record", directory.file("record")});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

// ---- the real engine ----

// The engine as the daemon runs it, started by the daemon's spawner: its own process group,
// pipes for standard input and output, standard error kept in a file for failure messages.
class EngineProcess {
 public:
  EngineProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                const std::string& working_directory) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to an engine that has gone reports EPIPE instead
    // Opened before the spawn so that the child can be given it as standard error. Close-on-exec
    // keeps this descriptor itself from being inherited by programs the test process starts.
    const int err =
        ::open(_capture.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
    process::SpawnOptions options;
    // The first argument is the program itself, as convention has it; the caller's arguments
    // follow.
    options.arguments = {e2e::engine_exe()};
    options.arguments.insert(options.arguments.end(), args.begin(), args.end());
    options.environment = environment;
    options.working_directory = working_directory;
    options.input = options.output = process::StandardStream::pipe();
    options.errors = process::StandardStream::from(err);
    process::Spawned started;
    // The destructor does not run when a constructor throws, so the error file has to be closed by
    // hand on this path. After a successful spawn the parent's copy is closed as well, as the
    // child has its own.
    try {
      started = process::spawn(e2e::engine_exe(), options);
    } catch (...) {
      ::close(err);
      throw;
    }
    ::close(err);
    // From here on this object owns the child and both pipe ends, and the destructor gives them
    // back.
    _pid = started.pid;
    _input = started.input;
    _output = started.output;
  }

  // Also cleans up after a test that failed halfway: an engine still unreaped is killed with its
  // whole group, which takes along tools it started in that group. A reaped process must not be
  // signalled, as its id may already belong to another one.
  ~EngineProcess() {
    close_input();
    if (_output >= 0) ::close(_output);
    if (!_reaped) process::kill_group_and_reap(_pid);
  }

  // Written whole, waiting while the pipe is full (our end is non-blocking).
  void send(const json& message) {
    // Dumping escapes line breaks inside strings, so a message stays on one line and the added
    // newline is its only end mark.
    const std::string line = message.dump() + "\n";
    std::size_t written = 0;
    // A pipe may take just part of the line. If 60 of 100 bytes are accepted, the next write
    // starts at offset 60 with the remaining 40.
    while (written < line.size()) {
      const ssize_t size = ::write(_input, line.data() + written, line.size() - written);
      if (size > 0) {
        written += static_cast<std::size_t>(size);
      } else if (size < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Waits without a time limit for room in the pipe. If the reader has gone, poll returns
        // too, and the next write then fails and throws.
        pollfd writable = {_input, POLLOUT, 0};
        ::poll(&writable, 1, -1);
      } else {
        // Sending after `close_input` ends here too, because the descriptor is then -1.
        throw std::runtime_error("write to the engine failed: " +
                                 std::string(std::strerror(errno)));
      }
    }
  }

  // Can be called twice, as happens when a test closes the input and the destructor follows.
  // Resetting to -1 prevents a second close from hitting a descriptor number that has been reused
  // since.
  void close_input() {
    if (_input >= 0) ::close(_input);
    _input = -1;
  }

  // The next JSON line on the engine's standard output, or nothing at its end or the deadline.
  std::optional<json> next_message(std::chrono::milliseconds deadline = DEADLINE) {
    // The end is fixed once, so output that trickles in without completing a line cannot stretch
    // the wait.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      // The buffer is searched before any wait, because one read can bring several lines. After
      // reading "A\nB\nC" the calls return A and then B at once, and C stays until its newline
      // arrives.
      const auto newline = _buffer.find('\n');
      if (newline != std::string::npos) {
        const std::string line = _buffer.substr(0, newline);
        _buffer.erase(0, newline + 1);
        // Kept before parsing, so that the transcript also shows a line that turns out not to be
        // JSON.
        _seen.push_back(line);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable = {_output, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to go on.
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(_output, chunk, sizeof chunk);
      // End of output or a read error. An unfinished last line stays in the buffer and is not
      // returned.
      if (n <= 0) return std::nullopt;
      _buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads messages until one of the given type (and control subtype, if named) arrives.
  json expect(const std::string& type, const std::string& subtype = "") {
    // Messages passed over are gone for later calls, so a test must expect them in the order the
    // engine sends them. The subtype is looked up only when one was named, so types without a
    // "request" can be expected by type alone.
    while (const auto message = next_message()) {
      if ((*message)["type"] != type) continue;
      if (subtype.empty() || (*message)["request"]["subtype"] == subtype) return *message;
    }
    throw std::runtime_error("no " + type + " " + subtype + " message from the engine\n" +
                             transcript());
  }

  // The exit status, or -1 when it did not end in time or ended by a signal.
  int wait_exit() {
    // On a timeout the process stays unreaped, which leaves it to the destructor to kill it.
    if (!wait_until([&] { return process::has_exited(_pid); }, DEADLINE)) return -1;
    const int status = process::reap(_pid);
    // Tells the destructor that the process id is no longer ours to signal.
    _reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Shows the lines taken by `next_message`, each cut to 400 bytes, but not output still unread in
  // the pipe. Standard error is read from its file at the time of the call.
  std::string transcript() const {
    std::string text = "--- engine standard output:\n";
    for (const auto& line : _seen) text += line.substr(0, 400) + "\n";
    return text + "--- engine standard error:\n" + read_file(_capture.file("err"));
  }

 private:
  // Holds the standard error file for as long as this object lives, so a transcript can still be
  // made after the engine has ended.
  TempDir _capture;
  pid_t _pid = -1;
  int _input = -1;
  int _output = -1;
  bool _reaped = false;
  // Bytes read but not yet returned; it can hold several lines or end in the middle of one.
  std::string _buffer;
  std::vector<std::string> _seen;
};

// Reaches the engine through its environment. The tests then look for its digest in the records
// and check that the token itself is absent.
const std::string TOKEN = "e2e-token-for-the-scripted-endpoint";
using e2e::MODEL;

// The parent's environment without anything that would point the engine elsewhere, plus the
// variables the daemon gives every run.
std::vector<std::string> engine_environment(const std::string& base_url, const std::string& home) {
  const std::map<std::string, std::string> given = e2e::engine_environment(base_url, TOKEN, home);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    // The part before the first equals sign, so "PATH=/a=b" gives "PATH". An entry without the
    // sign is taken whole.
    const std::string name = variable.substr(0, variable.find('='));
    // Names that are given below are dropped as well, since an environment with the same name
    // twice leaves open which value a program reads.
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE") || given.contains(name))
      continue;
    environment.push_back(variable);
  }
  for (const auto& [name, value] : given) environment.push_back(name + "=" + value);
  return environment;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::engine_missing()) GTEST_SKIP() << "no engine executable configured";
    // A failed assertion here keeps the test body from running without a workspace.
    ASSERT_EQ(::mkdir(_home.file("workspace").c_str(), 0700), 0);
  }

  std::string workspace() const { return _home.file("workspace"); }

  // Starts the engine against `endpoint` and hands it the initialize request and the prompt.
  std::unique_ptr<EngineProcess> start(const ScriptedEndpoint& endpoint,
                                       const std::string& prompt) {
    auto engine = std::make_unique<EngineProcess>(
        std::vector<std::string>{"--output-format", "stream-json", "--verbose", "--input-format",
                                 "stream-json", "--permission-prompt-tool", "stdio",
                                 "--setting-sources", "", "--permission-mode", "default"},
        engine_environment(endpoint.base_url(), _home.path()), workspace());
    // The initialize request goes first and its answer is not awaited; the reading functions later
    // pass over messages a test did not ask for.
    engine->send({{"type", "control_request"},
                  {"request_id", "req_1"},
                  {"request", {{"subtype", "initialize"}}}});
    engine->send({{"type", "user"},
                  {"message", {{"role", "user"}, {"content", prompt}}},
                  {"parent_tool_use_id", nullptr},
                  {"session_id", "default"}});
    return engine;
  }

  TempDir _home;  // HOME of the engine; the workspace lies inside it
};

TEST_F(RealEngineTest, TextReplyArrivesAsAssistantMessageAndResult) {
  ScriptedEndpoint endpoint(sample("text_reply.json"));
  auto engine = start(endpoint, "Say hello.");

  // The session id and directory come from this first message, so it has to be read before the
  // assistant message and the result.
  const json init = engine->expect("system");
  EXPECT_EQ(init["cwd"], workspace()) << engine->transcript();
  const json assistant = engine->expect("assistant");
  EXPECT_EQ(assistant["message"]["content"],
            json::parse(R"([{"type": "text", "text": "Hello from the scripted model."}])"))
      << engine->transcript();
  const json result = engine->expect("result");
  EXPECT_FALSE(result["is_error"].get<bool>()) << engine->transcript();
  EXPECT_EQ(result["result"], "Hello from the scripted model.");
  EXPECT_EQ(result["num_turns"], 1);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(result["session_id"].get<std::string>().size(), 36u) << result["session_id"];
  EXPECT_EQ(result["session_id"], init["session_id"]);
  // The engine's input stays open after a result, so it is closed here to let the engine finish;
  // otherwise the wait below could run into its deadline.
  engine->close_input();
  EXPECT_EQ(engine->wait_exit(), 0) << engine->transcript();

  // What the engine sent: one streamed conversation request, with our model and credential.
  const auto conversation = endpoint.records("conversation");
  // Only conversation requests are counted, as the engine may make side requests too.
  ASSERT_EQ(conversation.size(), 1u) << endpoint.record_text();
  const json& request = conversation[0];
  EXPECT_EQ(request["path"], "/v1/messages");
  EXPECT_EQ(request["query"]["beta"], "true");
  EXPECT_EQ(request["step"], 0);
  EXPECT_EQ(request["body"]["stream"], true);
  EXPECT_EQ(request["body"]["model"], MODEL);
  EXPECT_EQ(request["headers"]["authorization"], "sha256:" + sha256_hex("Bearer " + TOKEN));
  EXPECT_EQ(request["headers"]["x-claude-code-session-id"], result["session_id"]);
  EXPECT_EQ(endpoint.record_text().find(TOKEN), std::string::npos);
  EXPECT_TRUE(file_exists(_home.file(".claude"))) << "sessions belong under the temporary HOME";
}

TEST_F(RealEngineTest, BashToolUseWaitsForThePermissionVerdict) {
  struct Case {
    std::string label;
    json verdict;  // the "response" of our answer; allow gets updatedInput added
    bool file_made;
    std::string tool_result;  // expected content seen by the model; empty: not checked
    bool run_goes_on;
  };
  const Case cases[] = {
      {"allow", {{"behavior", "allow"}}, true, "", true},
      {"deny",
       {{"behavior", "deny"}, {"message", "too risky: 请改用其他方式"}, {"interrupt", false}},
       false,
       "too risky: 请改用其他方式",
       true},
      {"deny with interrupt",
       {{"behavior", "deny"}, {"message", "stopped"}, {"interrupt", true}},
       false,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one workspace. Without the removal, the file made by the allow case would
    // still be there for the deny cases and fail their checks.
    const std::string made = workspace() + "/made_by_bash.txt";
    ::unlink(made.c_str());
    // A new endpoint for each case, so that the scenario starts again from its first reply.
    ScriptedEndpoint endpoint(sample("bash_tool_use.json"));
    auto engine = start(endpoint, "Create the file.");

    const json request = engine->expect("control_request", "can_use_tool");
    EXPECT_EQ(request["request"]["tool_name"], "Bash") << engine->transcript();
    EXPECT_EQ(request["request"]["input"]["command"], "echo scripted > made_by_bash.txt");
    EXPECT_TRUE(request["request"]["tool_use_id"].get<std::string>().starts_with("toolu_"));
    EXPECT_FALSE(file_exists(made)) << "the tool ran before the verdict";
    json verdict = c.verdict;
    // Allowing a tool means sending back the input it may run with; here it is returned unchanged.
    if (verdict["behavior"] == "allow") verdict["updatedInput"] = request["request"]["input"];
    // The request id ties the verdict to the question the engine is waiting on.
    engine->send(
        {{"type", "control_response"},
         {"response",
          {{"subtype", "success"}, {"request_id", request["request_id"]}, {"response", verdict}}}});

    const json result = engine->expect("result");
    engine->close_input();
    const int exit_status = engine->wait_exit();
    EXPECT_EQ(file_exists(made), c.file_made) << engine->transcript();
    if (c.file_made) {
      // The newline comes from echo.
      EXPECT_EQ(read_file(made), "scripted\n");
    }

    const auto conversation = endpoint.records("conversation");
    if (c.run_goes_on) {
      EXPECT_FALSE(result["is_error"].get<bool>()) << engine->transcript();
      EXPECT_EQ(result["result"], "The command has finished.");
      EXPECT_EQ(exit_status, 0) << engine->transcript();
      ASSERT_EQ(conversation.size(), 2u) << endpoint.record_text();
      // The second request is the one that carries the tool's outcome back to the model. A denial
      // arrives there as an error result whose content is the verdict's message.
      const json& fed_back = conversation[1]["tool_results"];
      ASSERT_EQ(fed_back.size(), 1u) << conversation[1]["body"]["messages"].dump();
      EXPECT_EQ(fed_back[0]["tool_use_id"], request["request"]["tool_use_id"]);
      EXPECT_EQ(fed_back[0]["is_error"], c.verdict["behavior"] == "deny");
      if (!c.tool_result.empty()) {
        EXPECT_EQ(fed_back[0]["content"], c.tool_result);
      }
    } else {
      // A denial with interrupt ends the run itself: an error result, exit status 1 and no second
      // request to the model.
      EXPECT_TRUE(result["is_error"].get<bool>()) << engine->transcript();
      EXPECT_EQ(result["subtype"], "error_during_execution");
      EXPECT_EQ(exit_status, 1) << engine->transcript();
      EXPECT_EQ(conversation.size(), 1u) << "the model was not asked again";
    }
  }
}

// The engine prices the usage the endpoint reports (a model it does not know at its default
// prices), and a refused request ends the run with an error result that still reports what
// the replies before it cost.
TEST_F(RealEngineTest, ReportedUsageIsPricedAndAnHttpErrorEndsTheRunWithItsCost) {
  ScriptedEndpoint endpoint(
      json{{"replies",
            {{{"content", e2e::tool_reply("Glob", {{"pattern", "*"}})},
              {"usage", {{"input_tokens", 2000}, {"output_tokens", 800}}}},
             {{"error", {{"status", 403}, {"type", "permission_error"}, {"message", "refused"}}}}}},
           {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}});
  auto engine = start(endpoint, "List the files.");

  json result;
  // Loops by hand and not with `expect`, because a permission request may or may not come before
  // the result and would go unanswered there.
  while (const auto message = engine->next_message()) {
    // Glob may be asked about; it is allowed.
    if ((*message)["type"] == "control_request" &&
        (*message)["request"]["subtype"] == "can_use_tool") {
      engine->send(
          {{"type", "control_response"},
           {"response",
            {{"subtype", "success"},
             {"request_id", (*message)["request_id"]},
             {"response",
              {{"behavior", "allow"}, {"updatedInput", (*message)["request"]["input"]}}}}}});
    }
    if ((*message)["type"] == "result") {
      result = *message;
      break;
    }
  }
  // Still null when the output ended or the deadline passed without a result.
  ASSERT_TRUE(result.is_object()) << engine->transcript();
  engine->close_input();
  EXPECT_EQ(engine->wait_exit(), 1) << engine->transcript();
  EXPECT_TRUE(result["is_error"].get<bool>()) << engine->transcript();
  // Dumped to text first, so the search for the status works whatever type the member has.
  EXPECT_NE(result.value("result", json("")).dump().find("403"), std::string::npos)
      << result.dump();
  // Only the first reply is priced: 2000 input and 800 output tokens. The refused request adds
  // nothing.
  EXPECT_NEAR(result["total_cost_usd"].get<double>(),
              2000 * e2e::USD_PER_INPUT_TOKEN + 800 * e2e::USD_PER_OUTPUT_TOKEN, 1e-9)
      << result.dump();
  // The refused request was not tried again.
  EXPECT_EQ(endpoint.records("conversation").size(), 2u) << endpoint.record_text();
}

}  // namespace
