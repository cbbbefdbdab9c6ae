// Finding the executable a program name stands for, as a shell would on PATH.
#pragma once

#include <optional>
#include <string>

namespace zererir::process {

// The directories searched, as PATH gives them; the usual default when PATH is not set.
std::string search_directories();

// Empty when `path` is a regular file we may execute, else the reason it is not (the
// system's error text, or "not a regular file").
std::string unusable_reason(const std::string& path);

// The first executable match of `name` (a bare name, without "/") in search_directories(),
// made absolute against our working directory (an empty entry stands for it); nothing when
// there is none.
std::optional<std::string> find_on_path(const std::string& name);

// A program shipped with ours: `name` beside our own executable (a build tree), else in
// ../libexec/zererir/ from there (an installation); nothing when neither is executable.
std::optional<std::string> find_companion(const std::string& name);

}  // namespace zererir::process
