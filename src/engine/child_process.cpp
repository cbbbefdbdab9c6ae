#include "engine/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/engine_error.h"

extern char** environ;

namespace engine {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

[[noreturn]] void fail_start(const std::string& text) { throw EngineError(ErrorKind::start, text); }

// Empty when `path` is a regular file we may execute, else the reason it is not.
std::string unusable_reason(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno_text(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return errno_text(errno);
  return "";
}

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!extra.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos)
      fail_start("invalid environment variable name for the engine: \"" + name + "\"");
    entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// One pipe; `child_reads` tells which end the child gets. Both ends are close-on-exec; the
// child's end is duplicated onto 0, 1 or 2 at spawn, which clears the flag there.
struct Pipe {
  int parent = -1;
  int child = -1;
};

Pipe make_pipe(bool child_reads) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_start("cannot create a pipe: " + errno_text(errno));
  Pipe pipe = child_reads ? Pipe{ends[1], ends[0]} : Pipe{ends[0], ends[1]};
  ::fcntl(pipe.parent, F_SETFL, ::fcntl(pipe.parent, F_GETFL) | O_NONBLOCK);
  return pipe;
}

void close_pipes(std::initializer_list<Pipe*> pipes, bool parent_ends) {
  for (Pipe* pipe : pipes) {
    int& fd = parent_ends ? pipe->parent : pipe->child;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// posix_spawn's attributes and file actions, released whatever happens.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

}  // namespace

std::string resolve_executable(const std::string& name) {
  namespace fs = std::filesystem;
  if (name.empty()) fail_start("no engine executable named");
  if (name.find('/') != std::string::npos) {
    const std::string path = fs::absolute(name).lexically_normal().string();
    const std::string reason = unusable_reason(path);
    if (!reason.empty()) fail_start("engine executable " + path + " cannot be run: " + reason);
    return path;
  }
  const char* search = std::getenv("PATH");
  const std::string directories = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= directories.size()) {
    std::size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(begin, end - begin);
    if (directory.empty()) directory = ".";
    const std::string candidate =
        fs::absolute(fs::path(directory) / name).lexically_normal().string();
    if (unusable_reason(candidate).empty()) return candidate;
    begin = end + 1;
  }
  fail_start("engine executable \"" + name + "\" not found on PATH (" + directories + ")");
}

ChildProcess start_child(const std::string& path, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& working_directory) {
  if (!working_directory.empty()) {
    struct stat info {};
    if (::stat(working_directory.c_str(), &info) != 0)
      fail_start("engine working directory " + working_directory + ": " + errno_text(errno));
    if (!S_ISDIR(info.st_mode))
      fail_start("engine working directory " + working_directory + " is not a directory");
  }
  std::vector<std::string> argv_texts = {path};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = merged_environment(environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  Pipe in = make_pipe(true);
  Pipe out, err;
  try {
    out = make_pipe(false);
    err = make_pipe(false);
  } catch (...) {
    close_pipes({&in, &out, &err}, true);
    close_pipes({&in, &out, &err}, false);
    throw;
  }

  SpawnSetup setup;
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&setup.attributes, &signals);
  ::sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  ::posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  ::posix_spawn_file_actions_adddup2(&setup.actions, in.child, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.child, 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.child, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!working_directory.empty())
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, working_directory.c_str());

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), envp.data());
  close_pipes({&in, &out, &err}, false);
  if (error != 0) {
    close_pipes({&in, &out, &err}, true);
    fail_start("cannot start engine " + path + ": " + errno_text(error));
  }
  return ChildProcess{pid, in.parent, out.parent, err.parent};
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child any more: nothing left to wait for
  }
}

int kill_group_and_reap(pid_t pid) {
  // The group is killed before the leader is reaped: while it is unreaped, no other process
  // can take its id, so the signal reaches only the engine and what it started.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return status;
  }
  return status;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = ::strsignal(number);
    return "signal " + std::to_string(number) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

}  // namespace engine
