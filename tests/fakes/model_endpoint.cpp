// A scripted stand-in for the model vendor's Messages API, so the real engine runs offline.
//
// The engine sends its main conversation as streamed POST /v1/messages requests that list the
// tools the model may call. Each of those consumes the next reply of the scenario; once the
// scenario is used up, every such request gets the default reply. Everything else the engine
// asks (requests without tools, such as title generation or quota probes, sub-agent
// warm-ups, token counting, the GET of the base URL at start) is answered plainly and consumes
// nothing, so a scenario only has to describe the conversation a test cares about.
//
// Scenario file (JSON): either an array of replies or an object
//   {"replies": [REPLY, ...], "default": REPLY, "usage": USAGE}
// where a REPLY is an array of content blocks:
//   {"type": "text", "text": "..."}
//   {"type": "tool_use", "name": "Bash", "input": {"command": "touch x"}}
// or an object {"content": [BLOCK, ...], "usage": USAGE} that also says what the reply reports
// as its token usage, or an object {"error": {"status": 400, "type": "...", "message": "..."}}
// that answers the request with that HTTP status (400 to 599) and the vendor's error body
// instead of a message ("type" and "message" may be left out). A USAGE is {"input_tokens": N,
// "output_tokens": M} (a figure left out is 0); the scenario's applies to every reply, the
// default included, that names none of its own, and without either a reply reports 1 and 1.
// The engine prices the figures it is told, so a scenario sets what a run costs. A reply with
// a tool use ends with stop_reason "tool_use", any other with "end_turn".
//
// Every request is appended to the record file as one JSON line: method, path, query, headers,
// kind ("conversation", "side", "count_tokens", "other"), the scenario step it consumed (or
// null), the tool results of the last user message, and the body. Credential headers are
// recorded as "sha256:" and the hex digest of their value, never in the clear.
//
// Usage: model_endpoint --scenario PATH --record PATH [--port-file PATH] [--port N]
// It listens on 127.0.0.1 (port 0 lets the system choose), prints the port on standard
// output and, with --port-file, writes it there too (atomically, so a reader never sees half
// of it). SIGINT or SIGTERM stops it cleanly.

#include <fcntl.h>
#include <getopt.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"

using namespace zererir;

using json = nlohmann::ordered_json;

namespace {

constexpr const char* HOST = "127.0.0.1";
constexpr const char* DEFAULT_REPLY_TEXT = "Done.";
// Headers that carry a credential; the record keeps only their digest.
constexpr const char* CREDENTIAL_HEADERS[] = {"authorization", "x-api-key", "proxy-authorization"};
// Entries the server library adds to a request's headers; they were never sent.
constexpr const char* CONNECTION_PSEUDO_HEADERS[] = {"local_addr", "local_port", "remote_addr",
                                                     "remote_port"};

struct Options {
  std::string scenario_path;
  std::string record_path;
  std::string port_file;
  int port = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "model_endpoint: " << message << "\n";
  std::exit(2);
}

void print_usage() {
  std::cerr << "usage: model_endpoint --scenario PATH --record PATH [--port-file PATH] "
               "[--port N]\n";
}

Options parse_options(int argc, char** argv) {
  static const option long_options[] = {{"scenario", required_argument, nullptr, 's'},
                                        {"record", required_argument, nullptr, 'r'},
                                        {"port-file", required_argument, nullptr, 'f'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  Options options;
  int option_char;
  while ((option_char = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
    switch (option_char) {
      case 's':
        options.scenario_path = optarg;
        break;
      case 'r':
        options.record_path = optarg;
        break;
      case 'f':
        options.port_file = optarg;
        break;
      case 'p': {
        char* end = nullptr;
        const long port = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || port < 0 || port > 65535)
          fail(std::string("invalid port: ") + optarg);
        options.port = static_cast<int>(port);
        break;
      }
      case 'h':
        print_usage();
        std::exit(0);
      default:
        print_usage();
        std::exit(2);
    }
  }
  if (optind != argc) fail(std::string("unexpected argument: ") + argv[optind]);
  if (options.scenario_path.empty() || options.record_path.empty()) {
    print_usage();
    std::exit(2);
  }
  return options;
}

// ---- scenario ----

// Token figures a reply reports.
struct Usage {
  std::int64_t input_tokens = 1;
  std::int64_t output_tokens = 1;
};

// An HTTP error in place of a message.
struct ErrorReply {
  int status = 0;
  std::string type;
  std::string message;
};

struct Reply {
  std::vector<json> content;   // empty for an error reply
  std::optional<Usage> usage;  // none: the scenario's
  std::optional<ErrorReply> error;
};

constexpr const char* DEFAULT_ERROR_TYPE = "invalid_request_error";
constexpr const char* DEFAULT_ERROR_MESSAGE = "scripted error";

Reply text_reply(const std::string& text) {
  return {{json{{"type", "text"}, {"text", text}}}, std::nullopt, std::nullopt};
}

std::int64_t parse_token_count(const json& usage, const char* name, const std::string& where) {
  if (!usage.contains(name)) return 0;
  const json& value = usage[name];
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0)
    throw std::runtime_error(where + ": \"" + name + "\" must be a whole number >= 0");
  return value.get<std::int64_t>();
}

Usage parse_usage(const json& value, const std::string& where) {
  if (!value.is_object())
    throw std::runtime_error(where + ": \"usage\" must be an object of token counts");
  return {parse_token_count(value, "input_tokens", where),
          parse_token_count(value, "output_tokens", where)};
}

ErrorReply parse_error(const json& value, const std::string& where) {
  if (!value.is_object() || !value.contains("status") || !value["status"].is_number_integer())
    throw std::runtime_error(where + ": an \"error\" needs a whole-number \"status\"");
  const std::int64_t status = value["status"].get<std::int64_t>();
  if (status < 400 || status > 599)
    throw std::runtime_error(where + ": an error's \"status\" must be 400 to 599");
  for (const char* name : {"type", "message"})
    if (value.contains(name) && !value[name].is_string())
      throw std::runtime_error(where + ": an error's \"" + std::string(name) +
                               "\" must be a string");
  return {static_cast<int>(status), value.value("type", DEFAULT_ERROR_TYPE),
          value.value("message", DEFAULT_ERROR_MESSAGE)};
}

std::vector<json> parse_blocks(const json& value, const std::string& where) {
  if (!value.is_array()) throw std::runtime_error(where + ": a reply must be an array of blocks");
  std::vector<json> blocks;
  for (const auto& block : value) {
    const std::string type = block.is_object() ? block.value("type", "") : "";
    if (type == "text") {
      if (!block.contains("text") || !block["text"].is_string())
        throw std::runtime_error(where + ": a text block needs a string \"text\"");
    } else if (type == "tool_use") {
      if (!block.contains("name") || !block["name"].is_string())
        throw std::runtime_error(where + ": a tool_use block needs a string \"name\"");
      if (block.contains("input") && !block["input"].is_object())
        throw std::runtime_error(where + ": a tool_use block's \"input\" must be an object");
    } else {
      throw std::runtime_error(where + ": a block's \"type\" must be \"text\" or \"tool_use\"");
    }
    blocks.push_back(block);
  }
  if (blocks.empty()) throw std::runtime_error(where + ": a reply needs at least one block");
  return blocks;
}

Reply parse_reply(const json& value, const std::string& where) {
  if (value.is_array()) return {parse_blocks(value, where), std::nullopt, std::nullopt};
  if (!value.is_object() || !(value.contains("content") || value.contains("error")))
    throw std::runtime_error(where +
                             ": a reply must be an array of blocks or an object with \"content\" "
                             "or \"error\"");
  if (value.contains("error")) {
    if (value.size() != 1)
      throw std::runtime_error(where + ": an error reply holds nothing but its \"error\"");
    return {{}, std::nullopt, parse_error(value["error"], where)};
  }
  for (const auto& [name, member] : value.items())
    if (name != "content" && name != "usage")
      throw std::runtime_error(where + ": unknown member \"" + name + "\" of a reply");
  Reply reply{parse_blocks(value["content"], where), std::nullopt, std::nullopt};
  if (value.contains("usage")) reply.usage = parse_usage(value["usage"], where);
  return reply;
}

struct Scenario {
  std::vector<Reply> replies;
  Reply default_reply = text_reply(DEFAULT_REPLY_TEXT);
  Usage usage;  // of every reply that names none
};

Scenario load_scenario(const std::string& path) {
  std::ifstream file(path);
  if (!file) fail("cannot open scenario " + path + ": " + std::strerror(errno));
  try {
    const json document = json::parse(file);
    const json* replies = &document;
    Scenario scenario;
    if (document.is_object()) {
      if (!document.contains("replies")) throw std::runtime_error("missing \"replies\"");
      replies = &document["replies"];
      if (document.contains("default"))
        scenario.default_reply = parse_reply(document["default"], "default");
      if (document.contains("usage")) scenario.usage = parse_usage(document["usage"], "scenario");
    }
    if (!replies->is_array()) throw std::runtime_error("\"replies\" must be an array");
    for (std::size_t i = 0; i < replies->size(); ++i)
      scenario.replies.push_back(parse_reply((*replies)[i], "reply " + std::to_string(i)));
    return scenario;
  } catch (const std::exception& error) {
    fail("invalid scenario " + path + ": " + error.what());
  }
}

// ---- server-sent events ----

std::string sse_event(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

bool has_tool_use(const Reply& reply) {
  for (const auto& block : reply.content)
    if (block["type"] == "tool_use") return true;
  return false;
}

// The blocks as the finished message carries them: tool uses get their ids and inputs.
json finished_content(const Reply& reply, const std::string& id_prefix) {
  json content = json::array();
  int index = 0;
  for (const auto& block : reply.content) {
    if (block["type"] == "text") {
      content.push_back({{"type", "text"}, {"text", block["text"]}});
    } else {
      content.push_back({{"type", "tool_use"},
                         {"id", block.value("id", id_prefix + std::to_string(index))},
                         {"name", block["name"]},
                         {"input", block.value("input", json::object())}});
    }
    ++index;
  }
  return content;
}

json usage_member(std::int64_t input_tokens, std::int64_t output_tokens) {
  return {{"input_tokens", input_tokens},
          {"output_tokens", output_tokens},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0}};
}

json message_shell(const std::string& id, const std::string& model, const json& usage) {
  return {{"id", id},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", json::array()},
          {"stop_reason", nullptr},
          {"stop_sequence", nullptr},
          {"usage", usage}};
}

// As the vendor streams it: message_start reports the input tokens and at most one output
// token, message_delta the whole count of output tokens.
std::string stream_body(const json& content, const std::string& id, const std::string& model,
                        const std::string& stop_reason, const Usage& usage) {
  const json start_usage =
      usage_member(usage.input_tokens, std::min<std::int64_t>(usage.output_tokens, 1));
  std::string body =
      sse_event({{"type", "message_start"}, {"message", message_shell(id, model, start_usage)}});
  for (std::size_t index = 0; index < content.size(); ++index) {
    const json& block = content[index];
    json start = block;
    json delta;
    if (block["type"] == "text") {
      start["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block["text"]}};
    } else {
      start["input"] = json::object();
      delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
    }
    body +=
        sse_event({{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
    body += sse_event({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    body += sse_event({{"type", "content_block_stop"}, {"index", index}});
  }
  body += sse_event({{"type", "message_delta"},
                     {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", usage.output_tokens}}}});
  body += sse_event({{"type", "message_stop"}});
  return body;
}

std::string plain_body(const json& content, const std::string& id, const std::string& model,
                       const std::string& stop_reason, const Usage& usage) {
  json message = message_shell(id, model, usage_member(usage.input_tokens, usage.output_tokens));
  message["content"] = content;
  message["stop_reason"] = stop_reason;
  return message.dump();
}

// ---- record ----

template <std::size_t N>
bool is_one_of(const std::string& name, const char* const (&names)[N]) {
  for (const char* candidate : names)
    if (name == candidate) return true;
  return false;
}

// Header names in lower case, as HTTP compares them regardless of case.
json recorded_headers(const httplib::Headers& headers) {
  json recorded = json::object();
  for (const auto& [name, value] : headers) {
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (is_one_of(key, CONNECTION_PSEUDO_HEADERS)) continue;
    recorded[key] = is_one_of(key, CREDENTIAL_HEADERS) ? "sha256:" + sha256_hex(value) : value;
  }
  return recorded;
}

// The text of a tool result's content, which is either a string or a list of blocks.
std::string tool_result_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& block : content)
      if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

// The tool results that the request's last user message feeds back to the model. Some
// engine versions put "system" entries after it; they are passed over.
json last_tool_results(const json& body) {
  json results = json::array();
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() ||
      body["messages"].empty())
    return results;
  const json& messages = body["messages"];
  std::size_t index = messages.size() - 1;
  while (index > 0 && messages[index].is_object() && messages[index].value("role", "") == "system")
    --index;
  const json& last = messages[index];
  if (!last.is_object() || last.value("role", "") != "user" || !last.contains("content") ||
      !last["content"].is_array())
    return results;
  for (const auto& block : last["content"]) {
    if (!block.is_object() || block.value("type", "") != "tool_result") continue;
    results.push_back({{"tool_use_id", block.value("tool_use_id", "")},
                       {"is_error", block.value("is_error", false)},
                       {"content", tool_result_text(block.value("content", json()))}});
  }
  return results;
}

class Recorder {
 public:
  explicit Recorder(const std::string& path)
      : _fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (_fd < 0) fail("cannot open record " + path + ": " + std::strerror(errno));
  }
  ~Recorder() { ::close(_fd); }

  // One write per line, so a reader polling the file sees whole lines only.
  void append(const json& entry) {
    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (const int error = write_all(_fd, line); error != 0)
      std::cerr << "model_endpoint: cannot write record: " << std::strerror(error) << "\n";
  }

 private:
  int _fd;
};

// ---- the endpoint ----

// Some engine versions warm their sub-agents up at start: a request that lists tools but
// holds just one user message, "Warmup".
bool is_warmup(const json& body) {
  const json messages = body.value("messages", json::array());
  if (!messages.is_array() || messages.size() != 1 || !messages[0].is_object()) return false;
  const json content = messages[0].value("content", json());
  if (content.is_string()) return content == "Warmup";
  if (!content.is_array()) return false;
  for (const json& block : content)
    if (block.is_object() && block.value("type", "") == "text" &&
        block.value("text", "") == "Warmup")
      return true;
  return false;
}

// The engine's main conversation lists its tools; side requests (title generation, quota
// probes, sub-agent warm-ups and the like) list none or are warm-ups.
bool is_conversation(const json& body) {
  return body.is_object() && body.contains("tools") && body["tools"].is_array() &&
         !body["tools"].empty() && !is_warmup(body);
}

class Endpoint {
 public:
  Endpoint(Scenario scenario, const std::string& record_path)
      : _scenario(std::move(scenario)), _recorder(record_path) {}

  void handle_messages(const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      record(request, "other", nullptr, json(request.body));
      response.status = 400;
      response.set_content(error_body("request body is not a JSON object"), "application/json");
      return;
    }
    const bool conversation = is_conversation(body);
    const bool stream = body.value("stream", false);
    const std::string model = body.value("model", "scripted-model");

    std::unique_lock lock(_mutex);
    const int serial = ++_serial;
    json step = nullptr;
    Reply reply = _scenario.default_reply;
    if (conversation && _next_step < _scenario.replies.size()) {
      step = _next_step;
      reply = _scenario.replies[_next_step++];
    } else if (!conversation) {
      // Side requests are no part of the scenario: they cost the least a reply can.
      reply = text_reply(DEFAULT_REPLY_TEXT);
      reply.usage = Usage{};
    }
    record(request, conversation ? "conversation" : "side", step, body);
    lock.unlock();

    if (reply.error) {
      response.status = reply.error->status;
      response.set_content(error_body(reply.error->message, reply.error->type), "application/json");
      return;
    }
    const Usage usage = reply.usage.value_or(_scenario.usage);
    const std::string id =
        "msg_scripted_" + std::to_string(::getpid()) + "_" + std::to_string(serial);
    const json content = finished_content(
        reply, "toolu_scripted_" + std::to_string(::getpid()) + "_" + std::to_string(serial) + "_");
    const std::string stop_reason = has_tool_use(reply) ? "tool_use" : "end_turn";
    if (stream) {
      response.set_header("Cache-Control", "no-cache");
      response.set_content(stream_body(content, id, model, stop_reason, usage),
                           "text/event-stream");
    } else {
      response.set_content(plain_body(content, id, model, stop_reason, usage), "application/json");
    }
  }

  void handle_count_tokens(const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body, nullptr, false);
    {
      std::lock_guard lock(_mutex);
      ++_serial;
      record(request, "count_tokens", nullptr, body.is_discarded() ? json(request.body) : body);
    }
    response.set_content(json{{"input_tokens", 1}}.dump(), "application/json");
  }

  void handle_other(const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(_mutex);
      ++_serial;
      json body = json::parse(request.body, nullptr, false);
      record(request, "other", nullptr, body.is_discarded() ? json(request.body) : body);
    }
    if (request.method == "GET" || request.method == "HEAD") {
      response.set_content("{}", "application/json");
    } else {
      response.status = 404;
      response.set_content(error_body("no such path: " + request.path), "application/json");
    }
  }

 private:
  // The vendor's error body.
  static std::string error_body(const std::string& message,
                                const std::string& type = DEFAULT_ERROR_TYPE) {
    return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
  }

  // Called with mutex_ held, so lines keep the order in which steps were consumed.
  void record(const httplib::Request& request, const std::string& kind, const json& step,
              const json& body) {
    // The query of the request line only: the library also files form bodies under params.
    httplib::Params params;
    const auto question_mark = request.target.find('?');
    if (question_mark != std::string::npos)
      httplib::detail::parse_query_text(request.target.substr(question_mark + 1), params);
    json query = json::object();
    for (const auto& [name, value] : params) query[name] = value;
    _recorder.append({{"method", request.method},
                      {"path", request.path},
                      {"query", query},
                      {"headers", recorded_headers(request.headers)},
                      {"kind", kind},
                      {"step", step},
                      {"tool_results", last_tool_results(body)},
                      {"body", body}});
  }

  std::mutex _mutex;
  Scenario _scenario;
  std::size_t _next_step = 0;
  int _serial = 0;
  Recorder _recorder;
};

void write_port_file(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << port << "\n";
    if (!file) fail("cannot write port file " + temporary + ": " + std::strerror(errno));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    fail("cannot rename " + temporary + " to " + path + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  Endpoint endpoint(load_scenario(options.scenario_path), options.record_path);

  // Block the stop signals in every thread; one thread waits for them and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // A short keep-alive lets a stop finish soon even while the engine holds a connection open.
  server.set_keep_alive_timeout(1);
  server.Post("/v1/messages", [&](const httplib::Request& request, httplib::Response& response) {
    endpoint.handle_messages(request, response);
  });
  server.Post("/v1/messages/count_tokens",
              [&](const httplib::Request& request, httplib::Response& response) {
                endpoint.handle_count_tokens(request, response);
              });
  const auto other = [&](const httplib::Request& request, httplib::Response& response) {
    endpoint.handle_other(request, response);
  };
  server.Get(".*", other);
  server.Post(".*", other);
  server.Put(".*", other);
  server.Delete(".*", other);
  server.Options(".*", other);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(HOST);
    if (port < 0) fail(std::string("cannot bind ") + HOST + ": " + std::strerror(errno));
  } else if (!server.bind_to_port(HOST, port)) {
    fail(std::string("cannot bind ") + HOST + ":" + std::to_string(port) + ": " +
         std::strerror(errno));
  }
  std::cout << port << std::endl;
  if (!options.port_file.empty()) write_port_file(options.port_file, port);

  std::atomic<bool> stopping = false;
  std::thread stopper([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    stopping = true;
    server.stop();
  });
  const bool listened = server.listen_after_bind();
  // The server also ends when its listening socket fails; wake the stopper so it can be joined.
  if (!stopping) ::kill(::getpid(), SIGTERM);
  stopper.join();
  return listened ? 0 : 1;
}
