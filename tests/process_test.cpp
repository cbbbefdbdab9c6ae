// The process unit on its own: what a started child is given, how a failed start is named,
// and waiting for a child's end on the event loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "process/claims.h"
#include "process/environment.h"
#include "process/executable.h"
#include "process/exit_wait.h"
#include "process/spawn.h"
#include "process/wait_status.h"
#include "test_support.h"

using namespace zererir;

namespace {

using std::chrono::steady_clock;

process::SpawnOptions options_for(std::vector<std::string> arguments) {
  process::SpawnOptions options;
  options.arguments = std::move(arguments);
  options.environment = process::merged_environment({});
  return options;
}

// What the child wrote on its standard output (a pipe to us), once it has ended; it is reaped.
std::string output_of(const std::string& path, process::SpawnOptions options) {
  options.output = process::StandardStream::pipe();
  const process::Spawned child = process::spawn(path, options);
  std::string text;
  while (true) {
    pollfd readable{child.output, POLLIN, 0};
    ::poll(&readable, 1, -1);
    char buffer[4096];
    const ssize_t size = ::read(child.output, buffer, sizeof buffer);
    if (size > 0) {
      text.append(buffer, static_cast<std::size_t>(size));
    } else if (size == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  ::close(child.output);
  process::reap(child.pid);
  return text;
}

// The process group of a /proc/PID/stat line: the third field after the command.
long group_of(const std::string& stat) {
  std::size_t at = stat.rfind(')') + 2;
  for (int field = 0; field < 2; ++field) at = stat.find(' ', at) + 1;
  return std::stol(stat.substr(at));
}

TEST(ProcessSpawn, TheChildGetsDefaultSignalsAnEmptyMaskAndOnlyItsStandardStreams) {
  sigset_t blocked, previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const auto previous_handler = ::signal(SIGUSR2, SIG_IGN);
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable
  const std::string status = output_of("/bin/cat", options_for({"cat", "/proc/self/status"}));
  const std::string descriptors = output_of("/bin/ls", options_for({"ls", "/proc/self/fd"}));
  ::close(stray);
  ::signal(SIGUSR2, previous_handler);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(descriptors, "0\n1\n2\n3\n") << "3 is the listing's own directory";
}

TEST(ProcessSpawn, ProcessGroupWorkingDirectoryAndStreams) {
  TempDir dir;
  process::SpawnOptions own_group = options_for({"cat", "/proc/self/stat"});
  const std::string stat = output_of("/bin/cat", own_group);
  EXPECT_EQ(group_of(stat), std::stol(stat)) << "leads a group of its own: " << stat;

  process::SpawnOptions our_group = options_for({"cat", "/proc/self/stat"});
  our_group.new_process_group = false;
  EXPECT_EQ(group_of(output_of("/bin/cat", our_group)), ::getpgrp());

  process::SpawnOptions elsewhere = options_for({"pwd"});
  elsewhere.working_directory = dir.path();
  EXPECT_EQ(output_of("/bin/pwd", elsewhere), dir.path() + "\n");

  // Standard input from /dev/null by default; standard error onto a descriptor of ours.
  const int errors = ::open(dir.file("errors").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(errors, 0);
  process::SpawnOptions streams = options_for({"sh", "-c", "cat; echo to-errors >&2"});
  streams.errors = process::StandardStream::from(errors);
  EXPECT_EQ(output_of("/bin/sh", streams), "");
  ::close(errors);
  EXPECT_EQ(read_file(dir.file("errors")), "to-errors\n");
}

TEST(ProcessSpawn, AFailedStartNamesItsCallAndLeavesNoChild) {
  TempDir dir;
  write_file(dir.file("plain"), "#!/bin/sh\n");
  write_file(dir.file("lost.sh"), "#!/nonexistent/interpreter\n");
  ::chmod(dir.file("lost.sh").c_str(), 0700);
  struct Case {
    const char* name;
    std::string path;
    std::string working_directory;
    std::string call;
    int error;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/program", "", "execve", ENOENT},
      {"not executable", dir.file("plain"), "", "execve", EACCES},
      {"missing interpreter", dir.file("lost.sh"), "", "execve", ENOENT},
      {"missing working directory", "/bin/true", "/nonexistent/directory", "chdir", ENOENT},
  };
  for (const Case& c : cases) {
    process::SpawnOptions options = options_for({c.path});
    options.working_directory = c.working_directory;
    try {
      process::spawn(c.path, options);
      ADD_FAILURE() << c.name << ": started";
    } catch (const process::SpawnError& error) {
      EXPECT_EQ(error.stage, process::SpawnError::Stage::child_setup) << c.name;
      EXPECT_EQ(error.call, c.call) << c.name;
      EXPECT_EQ(error.error, c.error) << c.name;
      EXPECT_EQ(std::string(error.what()), c.call + ": " + std::strerror(c.error)) << c.name;
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name << ": a child is left";
  }
}

// Runs `work` on an event loop of its own to its end.
template <typename Work>
void run_alone(Work work) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, work(io), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(ProcessExitWait, WaitsOnTheEventLoopUntilTheEndOrTheDeadline) {
  const process::Spawned child = process::spawn("/bin/sleep", options_for({"sleep", "60"}));
  EXPECT_TRUE(process::is_claimed(child.pid));
  bool by_deadline = true, after_signal = false;
  run_alone([&](asio::io_context& io) -> asio::awaitable<void> {
    process::ExitWatch watch(io.get_executor(), child.pid);
    by_deadline = co_await watch.exited_by(steady_clock::now() + std::chrono::milliseconds(50));
    ::kill(child.pid, SIGTERM);
    after_signal = co_await watch.exited_by(steady_clock::now() + std::chrono::minutes(1));
  });
  EXPECT_FALSE(by_deadline);
  EXPECT_TRUE(after_signal);
  EXPECT_TRUE(process::has_exited(child.pid));
  const int status = process::kill_group_and_reap(child.pid);
  EXPECT_FALSE(process::is_claimed(child.pid));
  EXPECT_EQ(process::describe_wait_status(status), "signal 15 (Terminated)");
}

TEST(ProcessWaitStatus, Texts) {
  EXPECT_EQ(process::describe_wait_status(3 << 8), "exit status 3");
  EXPECT_EQ(process::describe_wait_status(SIGKILL), "signal 9 (Killed)");
}

// The self-check tells a missing engine from one it cannot look at, and the engine client
// names the reason: each kind of unusable file, as the lookup reports it.
TEST(ProcessExecutable, WhyAFileCannotBeExecuted) {
  TempDir dir;
  write_file(dir.file("program"), "#!/bin/sh\n");
  ::chmod(dir.file("program").c_str(), 0755);
  write_file(dir.file("plain"), "text\n");
  ::chmod(dir.file("plain").c_str(), 0644);
  using Kind = process::Unusable::Kind;
  struct Case {
    std::string path;
    Kind kind;
    int error;
    std::string reason;
  };
  const Case cases[] = {
      {dir.file("program"), Kind::none, 0, ""},
      {dir.file("missing"), Kind::no_status, ENOENT, std::strerror(ENOENT)},
      {dir.file("plain/below"), Kind::no_status, ENOTDIR, std::strerror(ENOTDIR)},
      {dir.path(), Kind::not_regular, 0, "not a regular file"},
      {dir.file("plain"), Kind::not_executable, EACCES, std::strerror(EACCES)},
  };
  for (const Case& c : cases) {
    const process::Unusable unusable = process::unusable(c.path);
    EXPECT_EQ(unusable.kind, c.kind) << c.path;
    EXPECT_EQ(unusable.error, c.error) << c.path;
    EXPECT_EQ(unusable.reason(), c.reason) << c.path;
    EXPECT_EQ(static_cast<bool>(unusable), c.kind != Kind::none) << c.path;
  }
  for (const auto& [name, searched] : std::vector<std::pair<std::string, bool>>{
           {"claude", true}, {"./claude", false}, {"/usr/bin/claude", false}, {"bin/", false}})
    EXPECT_EQ(process::searched_on_path(name), searched) << name;
}

TEST(ProcessEnvironment, MergedAndFiltered) {
  ::setenv("PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("PROCESS_TEST_REPLACED", "old", 1);
  const std::vector<std::string> merged =
      process::merged_environment({{"PROCESS_TEST_REPLACED", "new"}, {"PROCESS_TEST_ADDED", "a"}});
  const auto count = [&](const std::string& entry) {
    return std::count(merged.begin(), merged.end(), entry);
  };
  EXPECT_EQ(count("PROCESS_TEST_KEPT=kept"), 1);
  EXPECT_EQ(count("PROCESS_TEST_REPLACED=new"), 1);
  EXPECT_EQ(count("PROCESS_TEST_REPLACED=old"), 0);
  EXPECT_EQ(count("PROCESS_TEST_ADDED=a"), 1);
  const std::vector<std::string> filtered =
      process::environment_without([](std::string_view name, std::string_view value) {
        return name == "PROCESS_TEST_KEPT" || value == "old";
      });
  for (const std::string& entry : filtered)
    EXPECT_FALSE(entry.starts_with("PROCESS_TEST_")) << entry;
}

}  // namespace
