#include "engine/engine_version.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "engine/child_process.h"
#include "engine/engine_error.h"

namespace engine {

namespace {

// More than any version answer; a longer one is cut here.
constexpr std::size_t MAX_VERSION_OUTPUT = 4096;

// The texts of a refused version and of a failed question, by what they report.

std::string unreadable_version_text(std::string_view version, std::string_view minimum) {
  return "the engine reports an unreadable version \"" + std::string(version) +
         "\"; the oldest supported version is " + std::string(minimum);
}

std::string old_version_text(std::string_view version, std::string_view minimum) {
  return "engine version " + std::string(version) + " is older than " + std::string(minimum) +
         ", the oldest supported version; older versions may run tools without asking";
}

std::string no_answer_text(std::string_view command, std::chrono::milliseconds limit) {
  return std::string(command) + " gave no answer within " + std::to_string(limit.count() / 1000) +
         " s";
}

// `detail`: the first line of its standard error, may be empty.
std::string question_failed_text(std::string_view command, std::string_view status,
                                 std::string_view detail) {
  return std::string(command) + " failed with " + std::string(status) +
         (detail.empty() ? "" : ": " + std::string(detail));
}

std::string no_output_text(std::string_view command) {
  return std::string(command) + " printed nothing";
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Reads whatever is there on `fd` into `into` (up to the bound); false once it has ended.
bool read_available(int fd, std::string& into) {
  char chunk[1024];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      if (into.size() < MAX_VERSION_OUTPUT)
        into.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                 MAX_VERSION_OUTPUT - into.size()));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{
      info.st_dev, info.st_ino, info.st_size,
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

struct CachedVersion {
  FileIdentity identity;
  std::string version;
};

std::map<std::string, CachedVersion>& version_cache() {
  static std::map<std::string, CachedVersion> cache;
  return cache;
}

}  // namespace

std::optional<EngineVersion> parse_engine_version(std::string_view text) {
  std::optional<zererir::VersionPrefix> prefix = zererir::read_version_prefix(text);
  if (!prefix || prefix->version.parts.size() < 2) return std::nullopt;
  std::size_t position = prefix->length;
  if (position < text.size() && (text[position] == '-' || text[position] == '+'))
    position = std::min(text.find(' ', position), text.size());
  if (position < text.size() && text[position] != ' ') return std::nullopt;
  return std::move(prefix->version);
}

std::optional<std::string> unsupported_version_reason(std::string_view version) {
  const std::optional<EngineVersion> parsed = parse_engine_version(version);
  const std::string minimum(MINIMUM_ENGINE_VERSION);
  if (!parsed) return unreadable_version_text(version, minimum);
  if (*parsed < *parse_engine_version(MINIMUM_ENGINE_VERSION))
    return old_version_text(version.substr(0, version.find(' ')), minimum);
  return std::nullopt;
}

std::string query_engine_version(const std::string& path,
                                 const std::map<std::string, std::string>& environment,
                                 std::chrono::milliseconds limit) {
  const ChildProcess child = start_child(path, {"--version"}, environment, "");
  ::close(child.stdin_fd);
  std::string output, errors;
  bool output_open = true, errors_open = true, timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (output_open || errors_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd watched[2] = {{output_open ? child.stdout_fd : -1, POLLIN, 0},
                         {errors_open ? child.stderr_fd : -1, POLLIN, 0}};
    if (::poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (output_open && watched[0].revents != 0)
      output_open = read_available(child.stdout_fd, output);
    if (errors_open && watched[1].revents != 0)
      errors_open = read_available(child.stderr_fd, errors);
  }
  ::close(child.stdout_fd);
  ::close(child.stderr_fd);
  // Its output has ended, so it is exiting: give it the rest of the time to do so.
  while (!timed_out && !has_exited(child.pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(5000);
  }
  const int status = kill_group_and_reap(child.pid);

  const std::string command = path + " --version";
  if (timed_out) throw EngineError(ErrorKind::start, no_answer_text(command, limit));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string detail = first_line(errors);
    throw EngineError(ErrorKind::start,
                      question_failed_text(command, describe_wait_status(status), detail));
  }
  const std::string answer = first_line(output);
  if (answer.empty()) throw EngineError(ErrorKind::start, no_output_text(command));
  return answer;
}

std::string cached_engine_version(const std::string& path,
                                  const std::map<std::string, std::string>& environment) {
  const std::optional<FileIdentity> identity = identity_of(path);
  auto& cache = version_cache();
  if (const auto found = cache.find(path);
      identity && found != cache.end() && found->second.identity == *identity)
    return found->second.version;
  std::string version = query_engine_version(path, environment);
  if (identity) cache[path] = CachedVersion{*identity, version};
  return version;
}

}  // namespace engine
