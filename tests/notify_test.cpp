// The notification runner on its own event loop, with small shell scripts as the configured
// program and the time limit shortened.
#include "telling/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "process/descendants.h"
#include "rules/credential_rules.h"
#include "test_support.h"

using namespace zererir;

namespace {

using json = nlohmann::ordered_json;

const std::string KEY = "sk-notify-test-credential-5d1f";

// Records each run in the directory given as its first argument: the event
// ("event.PID.NANOSECONDS", unique even when a pid is reused), its working directory,
// standard input and environment. A file "hang" in that directory
// makes every later run sleep until killed, after starting a sleeping child of its own.
const std::string RECORDER = R"(#!/bin/sh
dir=$1
run=$$.$(date +%s%N)
printf '%s' "$2" > "$dir/event.$run"
pwd > "$dir/cwd.$run"
readlink /proc/$$/fd/0 > "$dir/stdin.$run"
env > "$dir/env.$run"
echo "to the journal" >&2
printf 'no newline' >&2
if [ -e "$dir/hang" ]; then
  sleep 300 &
  echo $! > "$dir/grandchild.$run"
  exec sleep 300
fi
)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Whether a process is gone or a zombie (reaped by whoever inherited it).
bool not_running(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

bool is_zombie(const std::string& pid) {
  return read_file("/proc/" + pid + "/stat").find(") Z ") != std::string::npos;
}

// For its scope, our standard error is a pipe that nobody reads until the test does, as
// blocking as a pipe handed to a daemon is.
class StandardErrorOnPipe {
 public:
  StandardErrorOnPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    _reader = ends[0];
    _writer = ends[1];
    if (::fcntl(_reader, F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("fcntl failed");
    _saved = ::dup(STDERR_FILENO);
    ::dup2(_writer, STDERR_FILENO);
  }
  ~StandardErrorOnPipe() {
    ::dup2(_saved, STDERR_FILENO);
    for (const int fd : {_saved, _reader, _writer}) ::close(fd);
  }
  StandardErrorOnPipe(const StandardErrorOnPipe&) = delete;
  StandardErrorOnPipe& operator=(const StandardErrorOnPipe&) = delete;

  // Fills the pipe to the last byte; it stays blocking for whoever writes next.
  void fill() {
    ::fcntl(_writer, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(_writer, filler.data(), filler.size()) > 0) {
    }
    while (::write(_writer, "x", 1) > 0) {
    }
    ::fcntl(_writer, F_SETFL, 0);
  }
  // What the pipe holds now, read away.
  std::string take() {
    std::string taken;
    char buffer[4096];
    for (ssize_t size; (size = ::read(_reader, buffer, sizeof buffer)) > 0;)
      taken.append(buffer, static_cast<std::size_t>(size));
    return taken;
  }

 private:
  int _reader = -1;
  int _writer = -1;
  int _saved = -1;
};

class NotifyTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string workspace = dir.file("ws");
  std::string records = dir.file("records");
  asio::io_context io;  // outlives the notifier
  Config config;
  std::unique_ptr<Notifier> notifier;

  void SetUp() override {
    std::filesystem::create_directory(workspace);
    std::filesystem::create_directory(records);
    write_file(dir.file("record.sh"), RECORDER);
    ::chmod(dir.file("record.sh").c_str(), 0755);
    config.workspace = workspace;
    config.auth_key = KEY;
    make({"/bin/sh", dir.file("record.sh"), records});
  }

  void make(std::vector<std::string> command) {
    notifier.reset();
    config.notify_command = std::move(command);
    notifier = std::make_unique<Notifier>(io, config);
    notifier->time_limit = std::chrono::seconds(20);
  }

  // Runs the loop until `condition` holds; false after a generous deadline.
  bool run_until(const std::function<bool()>& condition) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool idle() const { return notifier->running() == 0 && notifier->waiting() == 0; }

  // The recorded files of one kind ("event", "env", ...) by their run.
  std::map<std::string, std::string> recorded(const std::string& kind) const {
    std::map<std::string, std::string> found;
    for (const std::string& name : list_directory(records))
      if (name.starts_with(kind + "."))
        found[name.substr(kind.size() + 1)] = read_file(records + "/" + name);
    return found;
  }

  // The recorded events by their name.
  std::map<std::string, json> events() const {
    std::map<std::string, json> found;
    for (const auto& [run, text] : recorded("event")) {
      json event = json::parse(text);
      found[event["event"].get<std::string>()] = event;
    }
    return found;
  }
};

TEST_F(NotifyTest, EachEventRunsTheCommandWithItsMembers) {
  // Every variable that carries a credential, the engine's with the configured key.
  for (const std::string_view name : CREDENTIAL_VARIABLES)
    ::setenv(std::string(name).c_str(),
             name == ENGINE_CREDENTIAL_VARIABLE ? KEY.c_str() : "other-credential", 1);
  ::setenv("NOTIFY_TEST_COPY", ("prefix-" + KEY).c_str(), 1);
  ::setenv("NOTIFY_TEST_KEEP", "kept", 1);
  make(config.notify_command);  // the environment is taken when the notifier is made
  for (const std::string_view name : CREDENTIAL_VARIABLES) ::unsetenv(std::string(name).c_str());
  ::unsetenv("NOTIFY_TEST_COPY");
  ::unsetenv("NOTIFY_TEST_KEEP");

  const std::string long_detail = std::string(600, 'x') + std::string(600, 'y');  // 1,200
  std::string cut = std::string(600, 'x') + std::string(399, 'y') + "…";
  testing::internal::CaptureStderr();
  notifier->approval_requested(3, "Bash", "Bash: echo " + KEY, 30);
  notifier->approval_timed_out(3, "Bash");
  notifier->instruction_finished(7, "failed", long_detail, "修复构建",
                                 InstructionUsage{4, 0.25, std::chrono::milliseconds(61500)});
  notifier->budget_exhausted(1.5, 1, "2026-12-18 00:00:00");
  ASSERT_TRUE(run_until([&] { return idle(); }));
  notifier->halted("instructions.md 被截断");
  const std::string errors = testing::internal::GetCapturedStderr();

  const std::map<std::string, json> expected = {
      {"approval_requested",
       {{"id", 3}, {"tool", "Bash"}, {"summary", "Bash: echo ***"}, {"timeout_min", 30}}},
      {"approval_timed_out", {{"id", 3}, {"tool", "Bash"}}},
      {"instruction_finished",
       {{"id", 7},
        {"outcome", "failed"},
        {"detail", cut},
        {"preview", "修复构建"},
        {"turns", 4},
        {"cost_usd", 0.25},
        {"duration_s", 61.5}}},
      {"budget_exhausted",
       {{"spent_usd", 1.5}, {"limit_usd", 1.0}, {"resumes_at", "2026-12-18 00:00:00"}}},
      {"halted", {{"reason", "instructions.md 被截断"}}},
  };
  const std::map<std::string, json> got = events();
  ASSERT_EQ(got.size(), expected.size()) << errors;
  const std::regex time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  for (const auto& [name, members] : expected) {
    SCOPED_TRACE(name);
    json event = got.at(name);
    ASSERT_EQ(event["event"], name);
    EXPECT_EQ(event["workspace"], workspace);
    EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), time)) << event["time"];
    for (const char* key : {"event", "workspace", "time"}) event.erase(key);
    EXPECT_EQ(event, members);
  }
  // Compact UTF-8, so a person's text arrives as it was written.
  for (const auto& [run, text] : recorded("event")) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
  }

  for (const auto& [run, cwd] : recorded("cwd")) EXPECT_EQ(cwd, workspace + "\n");
  for (const auto& [run, input] : recorded("stdin")) EXPECT_EQ(input, "/dev/null\n");
  for (const auto& [run, environment] : recorded("env")) {
    EXPECT_EQ(environment.find(KEY), std::string::npos);
    EXPECT_EQ(environment.find("other-credential"), std::string::npos);
    for (const std::string_view name : CREDENTIAL_VARIABLES)
      EXPECT_EQ(environment.find(std::string(name) + "="), std::string::npos) << name;
    EXPECT_NE(environment.find("NOTIFY_TEST_KEEP=kept\n"), std::string::npos);
  }
  // Standard error of each run, line by line behind the event's name.
  for (const std::string name : {"approval_requested", "approval_timed_out", "instruction_finished",
                                 "budget_exhausted", "halted"}) {
    EXPECT_NE(errors.find("通知 " + name + "：to the journal\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("通知 " + name + "：no newline\n"), std::string::npos) << errors;
  }
  EXPECT_EQ(lines_of(errors).size(), 10u) << errors;
}

TEST_F(NotifyTest, BurstRunsFourAtOnceQueuesAHundredAndDropsTheRest) {
  // A lighter recorder: one line per run, or a hang while the file "hang" exists.
  write_file(dir.file("count.sh"), R"(#!/bin/sh
if [ -e "$1/hang" ]; then echo $$ > "$1/hanging.$$"; exec sleep 300; fi
echo run >> "$1/count"
)");
  ::chmod(dir.file("count.sh").c_str(), 0755);
  make({dir.file("count.sh"), records});
  write_file(records + "/hang", "");
  testing::internal::CaptureStderr();
  for (int id = 1; id <= 200; ++id) notifier->approval_requested(id, "Bash", "Bash: ls", 30);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(notifier->running(), 4u);
  EXPECT_EQ(notifier->waiting(), 100u);
  const std::vector<std::string> dropped = lines_of(errors);
  ASSERT_EQ(dropped.size(), 96u) << errors;
  EXPECT_EQ(dropped.front(), "通知 approval_requested：已有 100 条通知在等待，此通知被丢弃");

  // The four hanging runs are ended from outside; the queue then drains, four at a time.
  ASSERT_TRUE(run_until([&] { return recorded("hanging").size() == 4; }));
  std::filesystem::remove(records + "/hang");
  testing::internal::CaptureStderr();
  for (const auto& [pid, text] : recorded("hanging")) ::kill(std::stoi(pid), SIGTERM);
  ASSERT_TRUE(run_until([&] {
    EXPECT_LE(notifier->running(), MAX_RUNNING_NOTIFICATIONS);
    return idle();
  }));
  errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_of(read_file(records + "/count")).size(), 100u) << errors;
  // The runs ended by a signal are reported; the others ended well.
  const std::string signalled =
      "通知 approval_requested：" + dir.file("count.sh") + " 被信号 15（Terminated）终止";
  EXPECT_EQ(lines_of(errors), std::vector<std::string>(4, signalled));
  // Nothing of ours left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(NotifyTest, FailuresGiveOneLineOnStandardError) {
  write_file(dir.file("exit3.sh"), "#!/bin/sh\necho 'about to fail' >&2\nexit 3\n");
  write_file(dir.file("forever.sh"), "#!/bin/sh\nexec sleep 300\n");
  write_file(dir.file("not-executable.sh"), "#!/bin/sh\n");
  ::chmod(dir.file("exit3.sh").c_str(), 0755);
  ::chmod(dir.file("forever.sh").c_str(), 0755);
  // Only the program that never ends meets the short time limit; the fixture's long one
  // keeps a slow start of the others on a loaded machine from looking like a hang.
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> lines;
    bool short_limit = false;
  };
  const Case cases[] = {
      {{dir.file("missing")},
       {"通知 approval_timed_out：无法启动 " + dir.file("missing") +
        "：无法执行：No such file or directory"}},
      {{"zererir-no-such-notifier"},
       {"通知 approval_timed_out：无法启动 zererir-no-such-notifier：PATH 上找不到该程序"}},
      {{dir.file("not-executable.sh")},
       {"通知 approval_timed_out：无法启动 " + dir.file("not-executable.sh") +
        "：无法执行：Permission denied"}},
      {{dir.file("exit3.sh")},
       {"通知 approval_timed_out：about to fail",
        "通知 approval_timed_out：" + dir.file("exit3.sh") + " 以退出状态 3 结束"}},
      {{dir.file("forever.sh")},
       {"通知 approval_timed_out：" + dir.file("forever.sh") +
        " 超过 300 毫秒仍未结束，已连同其进程组终止"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front());
    make(c.command);
    if (c.short_limit) notifier->time_limit = std::chrono::milliseconds(300);
    testing::internal::CaptureStderr();
    notifier->approval_timed_out(1, "Bash");
    ASSERT_TRUE(run_until([&] { return idle(); }));
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()), c.lines);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(NotifyTest, StopEndsEveryRunAndWhatItStarted) {
  write_file(records + "/hang", "");
  testing::internal::CaptureStderr();
  for (int id = 1; id <= 5; ++id) notifier->approval_timed_out(id, "Bash");
  // A record exists from the moment the shell opens it; its pid is there once the line ends.
  // Stopped in between, a run would leave an empty record and nothing to look for.
  const auto whole_records = [&] {
    std::size_t whole = 0;
    for (const auto& entry : recorded("grandchild")) whole += entry.second.ends_with('\n');
    return whole;
  };
  ASSERT_TRUE(run_until([&] { return whole_records() == 4; }));
  notifier->stop();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(idle());
  EXPECT_NE(errors.find("通知：退出前终止了 4 个仍在运行的通知，丢弃了 1 条等待中的通知\n"),
            std::string::npos)
      << errors;
  for (const auto& entry : recorded("grandchild")) {
    // A structured binding cannot be captured under C++20 with clang 14: take a copy.
    const std::string pid = entry.second.substr(0, entry.second.size() - 1);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(wait_until([&] { return not_running(pid); })) << pid;
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // A stopped notifier starts nothing more.
  notifier->approval_timed_out(6, "Bash");
  EXPECT_TRUE(idle());
}

TEST_F(NotifyTest, HaltWaitsForItsRunAtMostTheTimeLimit) {
  // Four runs that hang fill every place; the halt does not queue behind them.
  write_file(records + "/hang", "");
  testing::internal::CaptureStderr();
  for (int id = 1; id <= 4; ++id) notifier->approval_timed_out(id, "Bash");
  ASSERT_TRUE(run_until([&] { return recorded("grandchild").size() == 4; }));
  std::filesystem::remove(records + "/hang");
  notifier->halted("tampered");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(events().at("halted")["reason"], "tampered");
  EXPECT_TRUE(idle());
  EXPECT_NE(errors.find("通知：退出前终止了 4 个仍在运行的通知"), std::string::npos) << errors;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // A halt run that does not end is killed at the time limit.
  make({dir.file("record.sh"), records});
  notifier->time_limit = std::chrono::milliseconds(300);
  write_file(records + "/hang", "");
  testing::internal::CaptureStderr();
  notifier->halted("again");
  errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("通知 halted：" + dir.file("record.sh") +
                        " 超过 300 毫秒仍未结束，已连同其进程组终止"),
            std::string::npos)
      << errors;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(NotifyTest, WithoutACommandNothingRuns) {
  make({});
  notifier->approval_requested(1, "Bash", "Bash: ls", 30);
  notifier->instruction_finished(1, "done", "", "");
  notifier->halted("x");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(recorded("event").empty());
}

// Standard error that cannot take a line does not hold the loop: the line is dropped, and
// the count is said before the next line that goes through, or at the stop.
TEST_F(NotifyTest, LinesStandardErrorCannotTakeAreDroppedAndCounted) {
  write_file(dir.file("noisy.sh"), "#!/bin/sh\necho one >&2\necho two >&2\nexit 4\n");
  ::chmod(dir.file("noisy.sh").c_str(), 0755);
  make({dir.file("noisy.sh")});
  const std::string exit_line =
      "通知 approval_timed_out：" + dir.file("noisy.sh") + " 以退出状态 4 结束";
  StandardErrorOnPipe errors;
  errors.fill();
  notifier->approval_timed_out(1, "Bash");
  ASSERT_TRUE(run_until([&] { return idle(); }));
  EXPECT_EQ(errors.take().find("通知"), std::string::npos);  // took the filler away

  notifier->approval_timed_out(2, "Bash");
  ASSERT_TRUE(run_until([&] { return idle(); }));
  EXPECT_EQ(lines_of(errors.take()),
            (std::vector<std::string>{"通知：标准错误暂时无法写入，丢弃了 3 行",
                                      "通知 approval_timed_out：one",
                                      "通知 approval_timed_out：two", exit_line}));

  errors.fill();
  notifier->approval_timed_out(3, "Bash");
  ASSERT_TRUE(run_until([&] { return idle(); }));
  errors.take();
  notifier->stop();
  EXPECT_EQ(errors.take(), "通知：标准错误暂时无法写入，丢弃了 3 行\n");
}

// Who reaps a child of ours: the notifier its own runs, so their exit status is its to
// report; the reaper of adopted children every other child that has ended, in our own
// session as much as in any other.
TEST_F(NotifyTest, TheReaperOfAdoptedChildrenLeavesRunsToTheNotifier) {
  write_file(dir.file("exit3.sh"), "#!/bin/sh\necho $$ > \"$1/pid\"\nexit 3\n");
  ::chmod(dir.file("exit3.sh").c_str(), 0755);
  make({dir.file("exit3.sh"), records});
  const pid_t adopted = ::fork();
  ASSERT_GE(adopted, 0);
  if (adopted == 0) ::_exit(0);
  testing::internal::CaptureStderr();
  notifier->approval_timed_out(1, "Bash");
  const std::string pid_file = records + "/pid";
  const bool both_ended = wait_until([&] {
    const std::vector<std::string> lines = lines_of(read_file(pid_file));
    return !lines.empty() && is_zombie(lines[0]) && is_zombie(std::to_string(adopted));
  });
  process::reap_adopted_children();
  const int adopted_wait = ::waitpid(adopted, nullptr, WNOHANG);
  const int wait_error = errno;
  ASSERT_TRUE(run_until([&] { return idle(); }));
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both_ended);
  EXPECT_EQ(adopted_wait, -1);
  EXPECT_EQ(wait_error, ECHILD);
  EXPECT_EQ(lines_of(errors),
            std::vector<std::string>{"通知 approval_timed_out：" + dir.file("exit3.sh") +
                                     " 以退出状态 3 结束"});
}

}  // namespace
