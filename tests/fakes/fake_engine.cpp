// A scripted stand-in for the agent engine: speaks its JSON-lines protocol on standard input
// and output, following a scenario file, and records what it was given.
//
// FAKE_ENGINE_SCENARIO names the scenario, a JSON object:
//   "record":    path of the record file (optional)
//   "version":   what `--version` prints (default: the pinned engine version and
//                " (Claude Code)"); a start with --version only prints it and exits
//   "handshake": false to skip reading the initialize request and the prompt (default true)
//   "steps":     the steps of every run, or
//   "runs":      one list of steps per start, in order; the last repeats once all are used
// A step is an object with one of these members:
//   {"text": T}                  an assistant line with one text block
//   {"tool_use": {"name", "input", "id"}}  an assistant line with one tool_use block
//   {"assistant": [BLOCK, ...]}  an assistant line with these content blocks
//   {"json": OBJECT}             the object as one line
//   {"line": TEXT}               the text as one line, as it stands
//   {"ask": [{"tool_name", "input"}, ...]}  permission requests "perm_1", "perm_2", ... all at
//                                once (with "blocked_path", "decision_reason" and
//                                "decision_reason_type" when a request names them), then reads
//                                until each is answered; a deny with the interrupt flag ends the
//                                run as the engine does (error result "error_during_execution",
//                                exit status 1)
//   {"control": {"subtype", ...}}   a control request "ctl_N"; waits for its answer
//   {"result": {...}}            a result line with these members
//   {"stderr": T}                T on standard error
//   {"flood_stderr": N}          N bytes on standard error
//   {"spawn_sleeper": true}      a child in the same process group that sleeps until killed
//   {"detach_sleeper": "session"}  a child that leaves for a session of its own (setsid) and
//                                sleeps until killed, its descriptors on /dev/null, as the
//                                engine starts shell commands; "group": a process group of
//                                its own in the same session (setpgid); "orphan": the child
//                                of a session leader that ends at once, so it is orphaned;
//                                it ends by itself after 200 ms; with "note_term": PATH
//                                beside it, the sleeper outlasts SIGTERM and appends a line
//                                to PATH at each one
//   {"close_stdin": true}        stop reading: close standard input
//   {"directory_in_place_of": P} removes the file P and makes an empty directory there, so
//                                nothing can be renamed onto P any more (a state file that
//                                can no longer be saved)
//   {"exit": N}                  exit with status N at once
//   {"signal": N}                die by signal N
//   {"hang": true}               wait until killed
// After the last step the fake reads standard input to its end and exits with status 0.
//
// The record file holds one object per start: "argv", "cwd", "env", "pid", "pgid", "stdin"
// (every line read), "answers" (control responses by request id), "children" (sleeper pids),
// "detached" (detached sleeper pids) and "stdin_closed". It is rewritten after every change, so a
// killed fake leaves it too.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "engine/engine_versions.h"

extern char** environ;

namespace {

using nlohmann::ordered_json;

std::string record_path;
ordered_json records = ordered_json::array();
std::size_t run_index = 0;
bool stdin_open = true;

ordered_json& record() { return records[run_index]; }

void save_record() {
  if (record_path.empty()) return;
  const std::string temporary = record_path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << records.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  }
  std::rename(temporary.c_str(), record_path.c_str());
}

void start_record(int argc, char** argv) {
  std::ifstream existing(record_path);
  if (existing) {
    ordered_json earlier = ordered_json::parse(existing, nullptr, false);
    if (earlier.is_array()) records = earlier;
  }
  ordered_json run;
  run["argv"] = ordered_json::array();
  for (int i = 0; i < argc; ++i) run["argv"].push_back(argv[i]);
  char cwd[4096];
  run["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  run["env"] = ordered_json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    run["env"][text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  run["pid"] = ::getpid();
  run["pgid"] = ::getpgrp();
  run["stdin"] = ordered_json::array();
  run["answers"] = ordered_json::object();
  run["children"] = ordered_json::array();
  run["detached"] = ordered_json::array();
  run["stdin_closed"] = false;
  records.push_back(run);
  run_index = records.size() - 1;
  save_record();
}

void emit(const ordered_json& line) {
  std::cout << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
}

void emit_assistant(ordered_json content) {
  emit({{"type", "assistant"},
        {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
        {"session_id", "fake-session"}});
}

// Reads one line from standard input and records it; nothing at end of input.
std::optional<ordered_json> read_line() {
  std::string line;
  if (!stdin_open || !std::getline(std::cin, line)) {
    if (stdin_open) {
      stdin_open = false;
      record()["stdin_closed"] = true;
      save_record();
    }
    return std::nullopt;
  }
  record()["stdin"].push_back(line);
  ordered_json parsed = ordered_json::parse(line, nullptr, false);
  if (parsed.is_object() && parsed.value("type", "") == "control_response") {
    const ordered_json& response = parsed["response"];
    record()["answers"][response.value("request_id", "")] = response;
  }
  save_record();
  return parsed;
}

// Reads until every id in `waiting` has a control response; returns those responses.
ordered_json wait_for_answers(std::set<std::string> waiting) {
  ordered_json answers = ordered_json::object();
  while (!waiting.empty()) {
    const std::optional<ordered_json> line = read_line();
    if (!line) break;  // the engine takes a closed input as a refusal of everything open
    if (!line->is_object() || line->value("type", "") != "control_response") continue;
    const ordered_json& response = (*line)["response"];
    const std::string id = response.value("request_id", "");
    if (waiting.erase(id) > 0) answers[id] = response;
  }
  return answers;
}

void handshake() {
  while (const std::optional<ordered_json> line = read_line()) {
    if (!line->is_object()) continue;
    const std::string type = line->value("type", "");
    if (type == "control_request") {
      emit({{"type", "control_response"},
            {"response", {{"subtype", "success"}, {"request_id", (*line)["request_id"]}}}});
    } else if (type == "user") {
      return;
    }
  }
}

int turns = 0;
int request_count = 0;

void ask(const ordered_json& requests) {
  std::set<std::string> ids;
  for (const auto& request : requests) {
    const std::string id = "perm_" + std::to_string(++request_count);
    ids.insert(id);
    ordered_json body = {{"subtype", "can_use_tool"},
                         {"tool_name", request.value("tool_name", "Bash")},
                         {"input", request.value("input", ordered_json::object())},
                         {"permission_suggestions", ordered_json::array()},
                         {"tool_use_id", "toolu_" + id}};
    // The engine's reasons for asking, as it sends them.
    for (const char* key : {"blocked_path", "decision_reason", "decision_reason_type"})
      if (request.contains(key)) body[key] = request[key];
    emit({{"type", "control_request"}, {"request_id", id}, {"request", body}});
  }
  const ordered_json answers = wait_for_answers(ids);
  for (const auto& [id, answer] : answers.items()) {
    const ordered_json verdict = answer.value("response", ordered_json::object());
    if (verdict.value("behavior", "") == "deny" && verdict.value("interrupt", false)) {
      emit({{"type", "result"},
            {"subtype", "error_during_execution"},
            {"is_error", true},
            {"num_turns", turns},
            {"session_id", "fake-session"},
            {"total_cost_usd", 0}});
      std::exit(1);
    }
  }
}

void spawn_sleeper() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(0);
    ::close(1);  // the sleeper must not keep the engine's output open
    while (true) ::pause();
  }
  record()["children"].push_back(child);
  save_record();
}

void quiet_descriptors() {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
}

int term_notes = -1;  // where a detached sleeper notes each SIGTERM

void note_term(int) { [[maybe_unused]] const ssize_t ignored = ::write(term_notes, "TERM\n", 5); }

// `term_note`: empty, or the file a sleeper that outlasts SIGTERM notes each one in.
void detach_sleeper(const std::string& how, const std::string& term_note) {
  int pid_pipe[2];
  if (::pipe(pid_pipe) != 0) std::exit(3);
  const pid_t child = ::fork();
  if (child == 0) {
    if (how == "group" ? ::setpgid(0, 0) != 0 : ::setsid() < 0) ::_exit(1);
    quiet_descriptors();
    if (!term_note.empty()) {
      term_notes = ::open(term_note.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (term_notes < 0 || ::signal(SIGTERM, note_term) == SIG_ERR) ::_exit(1);
    }
    pid_t sleeper = ::getpid();
    if (how == "orphan") {
      sleeper = ::fork();
      if (sleeper == 0) {
        ::usleep(200 * 1000);
        ::_exit(0);
      }
    }
    [[maybe_unused]] const ssize_t ignored = ::write(pid_pipe[1], &sleeper, sizeof sleeper);
    if (how == "orphan") ::_exit(0);
    while (true) ::pause();
  }
  ::close(pid_pipe[1]);
  pid_t sleeper = -1;
  if (::read(pid_pipe[0], &sleeper, sizeof sleeper) != sizeof sleeper) std::exit(3);
  ::close(pid_pipe[0]);
  record()["detached"].push_back(sleeper);
  save_record();
}

void run_step(const ordered_json& step) {
  if (step.contains("text")) {
    ++turns;
    emit_assistant(ordered_json::array({{{"type", "text"}, {"text", step["text"]}}}));
  } else if (step.contains("tool_use")) {
    const ordered_json& tool = step["tool_use"];
    emit_assistant(ordered_json::array({{{"type", "tool_use"},
                                         {"id", tool.value("id", "toolu_fake")},
                                         {"name", tool.value("name", "Bash")},
                                         {"input", tool.value("input", ordered_json::object())}}}));
  } else if (step.contains("assistant")) {
    emit_assistant(step["assistant"]);
  } else if (step.contains("json")) {
    emit(step["json"]);
  } else if (step.contains("line")) {
    std::cout << step["line"].get<std::string>() << std::endl;
  } else if (step.contains("ask")) {
    ask(step["ask"]);
  } else if (step.contains("control")) {
    const std::string id = "ctl_" + std::to_string(++request_count);
    emit({{"type", "control_request"}, {"request_id", id}, {"request", step["control"]}});
    wait_for_answers({id});
  } else if (step.contains("result")) {
    ordered_json line = {{"type", "result"}};
    line.update(step["result"]);
    emit(line);
  } else if (step.contains("stderr")) {
    std::cerr << step["stderr"].get<std::string>() << std::flush;
  } else if (step.contains("flood_stderr")) {
    const std::string chunk(1024, 'e');
    for (long left = step["flood_stderr"].get<long>(); left > 0; left -= 1024)
      std::cerr.write(chunk.data(), std::min<long>(left, 1024));
    std::cerr << "\nend of flood\n" << std::flush;
  } else if (step.contains("spawn_sleeper")) {
    spawn_sleeper();
  } else if (step.contains("detach_sleeper")) {
    detach_sleeper(step["detach_sleeper"].get<std::string>(), step.value("note_term", ""));
  } else if (step.contains("close_stdin")) {
    ::close(0);
    stdin_open = false;
  } else if (step.contains("directory_in_place_of")) {
    const std::string path = step["directory_in_place_of"].get<std::string>();
    if (::unlink(path.c_str()) != 0 || ::mkdir(path.c_str(), 0700) != 0) std::exit(3);
  } else if (step.contains("exit")) {
    std::exit(step["exit"].get<int>());
  } else if (step.contains("signal")) {
    ::signal(step["signal"].get<int>(), SIG_DFL);
    ::kill(::getpid(), step["signal"].get<int>());
  } else if (step.contains("hang")) {
    while (true) ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario_path = std::getenv("FAKE_ENGINE_SCENARIO");
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::ifstream file(scenario_path != nullptr ? scenario_path : "");
    const ordered_json scenario = ordered_json::parse(file, nullptr, false);
    std::string version = std::string(engine::PINNED_ENGINE_VERSION) + " (Claude Code)";
    if (scenario.is_object() && scenario.contains("version")) version = scenario["version"];
    std::cout << version << std::endl;
    return 0;
  }
  if (scenario_path == nullptr) {
    std::cerr << "fake_engine: FAKE_ENGINE_SCENARIO is not set\n";
    return 2;
  }
  std::ifstream scenario_file(scenario_path);
  const ordered_json scenario = ordered_json::parse(scenario_file, nullptr, false);
  if (!scenario.is_object()) {
    std::cerr << "fake_engine: cannot read the scenario " << scenario_path << "\n";
    return 2;
  }
  record_path = scenario.value("record", "");
  start_record(argc, argv);

  ordered_json steps = scenario.value("steps", ordered_json::array());
  if (scenario.contains("runs") && !scenario["runs"].empty()) {
    const ordered_json& runs = scenario["runs"];
    steps = runs[std::min(run_index, runs.size() - 1)];
  }
  // A scenario built with braces around a single step can arrive as that step itself; taken
  // as a list it would run none of it and leave the engine waiting silently.
  if (!steps.is_array()) {
    std::cerr << "fake_engine: the steps in " << scenario_path << " are not a list\n";
    return 2;
  }
  if (scenario.value("handshake", true)) handshake();
  for (const auto& step : steps) run_step(step);
  while (read_line()) {
  }
  return 0;
}
