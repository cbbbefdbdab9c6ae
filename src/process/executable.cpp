/*
 * Finds programs to run, either along a colon-separated directory list or near our own executable.
 * Both searches return the first candidate that unusable() finds nothing against; for a rejected
 * path it records the kind of failure and any errno, which reason() turns into text. A result
 * describes the file at the moment of the check only.
 */
#include "process/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace zererir::process {

namespace {

constexpr const char* DEFAULT_SEARCH_DIRECTORIES = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* NOT_REGULAR_FILE = "not a regular file";

}  // namespace

std::optional<std::string> path_variable() {
  // Unset and empty differ: without PATH the default directories are searched, while an empty PATH
  // is kept and means the current directory.
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  return search;
}

std::string search_directories() { return path_variable().value_or(DEFAULT_SEARCH_DIRECTORIES); }

bool searched_on_path(std::string_view name) { return name.find('/') == std::string_view::npos; }

std::string Unusable::reason() const {
  switch (kind) {
    case Kind::none:
      break;
    case Kind::not_regular:
      return NOT_REGULAR_FILE;
    case Kind::no_status:
    case Kind::not_executable:
      return system_error_text(error);
  }
  return "";
}

Unusable unusable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {Unusable::Kind::no_status, errno};
  if (!S_ISREG(info.st_mode)) return {Unusable::Kind::not_regular, 0};
  if (::access(path.c_str(), X_OK) != 0) return {Unusable::Kind::not_executable, errno};
  return {};
}

std::optional<std::string> find_on_path(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string directories = search_directories();
  std::size_t begin = 0;
  // The bound includes size() so that a trailing colon still yields its empty entry: "/a:"
  // searches /a, then the current directory.
  while (begin <= directories.size()) {
    std::size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(begin, end - begin);
    if (directory.empty()) directory = ".";
    const std::string candidate =
        fs::absolute(fs::path(directory) / name).lexically_normal().string();
    if (!unusable(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_companion(const std::string& name) {
  std::error_code error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const std::filesystem::path directory = own.parent_path();
  // For /opt/bin/main and the name tool, this tries /opt/bin/tool, then /opt/libexec/zererir/tool.
  for (const std::filesystem::path& candidate :
       {directory / name, directory.parent_path() / "libexec" / "zererir" / name}) {
    if (!unusable(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace zererir::process
