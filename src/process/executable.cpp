#include "process/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zererir::process {

namespace {

constexpr const char* DEFAULT_SEARCH_DIRECTORIES = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* NOT_REGULAR_FILE = "not a regular file";

}  // namespace

std::string search_directories() {
  const char* search = std::getenv("PATH");
  return search != nullptr ? search : DEFAULT_SEARCH_DIRECTORIES;
}

std::string unusable_reason(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return NOT_REGULAR_FILE;
  if (::access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  return "";
}

std::optional<std::string> find_on_path(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string directories = search_directories();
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
  return std::nullopt;
}

std::optional<std::string> find_companion(const std::string& name) {
  std::error_code error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const std::filesystem::path directory = own.parent_path();
  for (const std::filesystem::path& candidate :
       {directory / name, directory.parent_path() / "libexec" / "zererir" / name}) {
    if (unusable_reason(candidate.string()).empty()) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace zererir::process
