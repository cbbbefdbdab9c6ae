// Resolving a path component by component, as the kernel does, lets the guard see each link
// on the way, and so the process links of /proc, which the kernel follows as "magic" links
// to whatever the process looking at them has open.
#include "protocol_guard.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "files.h"
#include "output.h"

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

void push_components_front(std::deque<std::string>& pending, const std::string& path) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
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

}  // namespace

bool resolves_through_process_link(const std::string& path) {
  std::deque<std::string> pending;
  push_components_front(pending, path);
  std::string current = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string component = pending.front();
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      current = parent_of(current);
      continue;
    }
    const std::string next = current == "/" ? "/" + component : current + "/" + component;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) return false;  // the rest does not exist: no link
    if (!S_ISLNK(info.st_mode)) {
      current = next;
      continue;
    }
    if (on_proc_file_system(current) && on_proc_file_system(parent_of(current)) && current != "/")
      return true;
    const std::string target = read_link(next);
    if (target.empty() || ++links > MAX_LINKS) return false;
    if (target.starts_with('/')) current = "/";
    push_components_front(pending, target);
  }
  return false;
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
