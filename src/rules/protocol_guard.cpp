// The guard decides by name first: a protocol file name anywhere inside the workspace is
// refused, resolved as the operating system would. Other names are refused only when they are
// a protocol file (a link), or when the daemon cannot tell where they lead for the engine.
//
// Resolving a path component by component, as the kernel does, lets the guard see each link
// on the way, and so the process links of /proc, which the kernel follows as "magic" links
// to whatever the process looking at them has open.
#include "rules/protocol_guard.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json/readings.h"

namespace zererir {

namespace {

// As many links as the kernel follows in one resolution before it gives up (ELOOP).
constexpr int MAX_LINKS = 40;

bool on_proc_file_system(const std::string& directory) {
  struct statfs info {};
  return ::statfs(directory.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Empty and "." components are left out here, so the walk meets none.
void push_components_front(std::deque<std::string>& pending, const std::string& path) {
  const std::vector<std::string_view> components = path_components(path);
  pending.insert(pending.begin(), components.begin(), components.end());
}

std::string read_link(const std::string& path) {
  std::string target(4096, '\0');
  while (true) {
    const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
    if (size < 0) return "";
    if (static_cast<std::size_t>(size) < target.size()) return target.substr(0, size);
    target.resize(target.size() * 2);
  }
}

// The last component of `path` that is neither empty nor ".", so a trailing "/" or "/." does
// not hide the name; empty when there is none.
std::string last_component(const std::string& path) {
  const std::vector<std::string_view> components = path_components(path);
  return components.empty() ? "" : std::string(components.back());
}

// How resolving a path went.
struct Walk {
  std::string reached;                // the path with every link followed
  bool readable = true;               // false: a link could not be read, or links loop
  bool through_process_link = false;  // the walk stopped at a process's link in /proc
};

// Resolves the absolute `path` component by component as the kernel does, following every
// symbolic link, one whose target does not exist yet too; components that do not exist stand
// as written.
Walk walk_links(const std::string& path) {
  Walk walk;
  std::deque<std::string> pending;
  push_components_front(pending, path);
  std::string current = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string component = pending.front();
    pending.pop_front();
    if (component == "..") {
      current = parent_of(current);
      continue;
    }
    const std::string next = current == "/" ? "/" + component : current + "/" + component;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      current = next;
      continue;
    }
    if (on_proc_file_system(current) && on_proc_file_system(parent_of(current)) && current != "/") {
      walk.through_process_link = true;
      return walk;
    }
    const std::string target = read_link(next);
    if (target.empty() || ++links > MAX_LINKS) {
      walk.readable = false;
      return walk;
    }
    if (target.starts_with('/')) current = "/";
    push_components_front(pending, target);
  }
  walk.reached = current;
  return walk;
}

}  // namespace

std::optional<std::string> write_target_path(const nlohmann::ordered_json& input) {
  if (!input.is_object()) return std::nullopt;
  for (std::string_view key : WRITE_TARGET_KEYS) {
    const nlohmann::ordered_json* found = member(input, key);
    if (!is_empty_value(found)) return text_or_compact(*found);
  }
  return std::nullopt;
}

std::optional<std::string> protocol_write_target(const std::string& workspace,
                                                 const nlohmann::ordered_json& input) {
  const std::optional<std::string> target = write_target_path(input);
  if (!target) return std::nullopt;
  const std::string name = last_component(*target);
  const bool protocol_name = PROTOCOL_FILES.find(name) != PROTOCOL_FILES.end();

  // A path that cannot be resolved counts as aimed at the protocol file.
  if (target->find('\0') != std::string::npos)
    return protocol_name ? std::optional<std::string>(name) : std::nullopt;
  std::filesystem::path path(*target);
  if (path.is_relative()) path = std::filesystem::path(workspace) / path;
  if (protocol_name) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return name;
    const std::filesystem::path root = std::filesystem::weakly_canonical(workspace, error);
    if (error || is_inside(resolved, root)) return name;
  }
  // The engine resolves paths in its own working directory, the workspace, which is not
  // ours: a path through a process's links in /proc cannot be resolved here and is refused.
  // Any other existing path is refused when it is one of the protocol files under another
  // name.
  if (resolves_through_process_link(path)) return name.empty() ? *target : name;
  return protocol_file_identity(workspace, path);
}

std::optional<std::string> resolve_links(const std::string& path) {
  const Walk walk = walk_links(path);
  if (!walk.readable || walk.through_process_link) return std::nullopt;
  return walk.reached;
}

bool resolves_through_process_link(const std::string& path) {
  return walk_links(path).through_process_link;
}

std::optional<std::string> protocol_file_identity(const std::string& workspace,
                                                  const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return std::nullopt;
  for (const std::string& name : PROTOCOL_FILES) {
    struct stat file {};
    if (::stat(join_path(workspace, name).c_str(), &file) == 0 && file.st_dev == target.st_dev &&
        file.st_ino == target.st_ino)
      return name;
  }
  return std::nullopt;
}

}  // namespace zererir
