// Finding the executable a program name stands for, as a shell would on PATH: the one lookup
// the engine client, the notifier and the self-check share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zererir::process {

// PATH as our environment sets it; nothing when it is not set.
std::optional<std::string> path_variable();

// The directories searched, as PATH gives them; the usual default when PATH is not set.
std::string search_directories();

// Whether `name` is looked up on PATH: a bare name, without "/". Any other name is a path
// that names its file itself.
bool searched_on_path(std::string_view name);

// Why the file at a path cannot be executed.
struct Unusable {
  enum class Kind {
    none,            // it can
    no_status,       // stat failed with `error`
    not_regular,     // it is no regular file
    not_executable,  // access(X_OK) failed with `error`
  };
  Kind kind = Kind::none;
  int error = 0;

  explicit operator bool() const { return kind != Kind::none; }
  // The system's error text, or "not a regular file"; empty for none.
  std::string reason() const;
};

// Whether `path` is a regular file we may execute, and if not, why.
Unusable unusable(const std::string& path);

// The first executable match of `name` (a bare name, without "/") in search_directories(),
// made absolute against our working directory (an empty entry stands for it); nothing when
// there is none.
std::optional<std::string> find_on_path(const std::string& name);

// A program shipped with ours: `name` beside our own executable (a build tree), else in
// ../libexec/zererir/ from there (an installation); nothing when neither is executable.
std::optional<std::string> find_companion(const std::string& name);

}  // namespace zererir::process
