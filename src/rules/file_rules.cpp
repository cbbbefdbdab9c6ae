// A path is judged in two forms, as written (made absolute from the workspace, "." and ".."
// applied) and with its links resolved, and both must agree: a rule allows only what it names
// in both forms, and a path that always needs a person is caught in either. A swapped link
// therefore leads a write nowhere a rule did not name.
#include "rules/file_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "rules/protocol_guard.h"

namespace zererir {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view ABSOLUTE_MARK = "//";
constexpr std::string_view SUBTREE_MARK = "/**";
// Characters the engine's path patterns read as wildcards, escapes or negation, and the
// parentheses a rule cannot hold.
constexpr std::string_view NOT_LITERAL = "*?[]{}\\!()";

// The shell start-up files in the engine's home: a shell the engine starts runs them.
constexpr std::array<std::string_view, 7> SHELL_START_FILES = {
    ".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zshenv", ".zprofile"};
constexpr std::string_view ENGINE_DIRECTORY = ".claude";
constexpr std::string_view SETTINGS_PREFIX = "settings";
constexpr std::string_view SETTINGS_SUFFIX = ".json";
constexpr std::string_view GIT_CONFIG = ".git/config";
constexpr std::string_view GIT_HOOKS = ".git/hooks";

bool literal(std::string_view path) {
  return path.find_first_of(NOT_LITERAL) == std::string_view::npos &&
         std::none_of(path.begin(), path.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Trailing separators dropped, so "/a/b/" and "/a/b" compare equal.
fs::path normal(const fs::path& path) {
  fs::path result = path.lexically_normal();
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
    result = result.parent_path();
  return result;
}

// The write target made absolute from `workspace` as written; none when the input names none,
// or names one that cannot be read as a path here (a NUL, a home-relative "~").
std::optional<fs::path> written_target(const std::string& workspace,
                                       const nlohmann::ordered_json& input) {
  const std::optional<std::string> target = write_target_path(input);
  if (!target || target->find('\0') != std::string::npos || target->starts_with('~'))
    return std::nullopt;
  fs::path path(*target);
  if (path.is_relative()) path = fs::path(workspace) / path;
  return normal(path);
}

// Dangling links are followed too: a write through one creates its target.
std::optional<fs::path> resolved(const fs::path& path) {
  const std::optional<std::string> result = resolve_links(path.string());
  if (!result) return std::nullopt;
  return normal(fs::path(*result));
}

bool covers(const fs::path& path, const fs::path& root, bool subtree) {
  return subtree ? is_inside(path, root) : path == root;
}

// The paths that need a person, under one spelling of the home and the workspace.
bool sensitive(const fs::path& path, const std::optional<fs::path>& home,
               const fs::path& workspace) {
  if (path == workspace / GIT_CONFIG || is_inside(path, workspace / GIT_HOOKS) ||
      is_inside(path, workspace / ENGINE_DIRECTORY))
    return true;
  if (!home) return false;
  for (std::string_view name : SHELL_START_FILES)
    if (path == *home / name) return true;
  const std::string name = path.filename().string();
  return path.parent_path() == *home / ENGINE_DIRECTORY && name.starts_with(SETTINGS_PREFIX) &&
         name.ends_with(SETTINGS_SUFFIX);
}

// The files of the list that exist now, for the identity check.
std::vector<fs::path> sensitive_files(const std::optional<fs::path>& home,
                                      const fs::path& workspace) {
  std::vector<fs::path> files = {workspace / GIT_CONFIG};
  if (!home) return files;
  for (std::string_view name : SHELL_START_FILES) files.push_back(*home / name);
  std::error_code error;
  for (fs::directory_iterator entry(*home / ENGINE_DIRECTORY, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with(SETTINGS_PREFIX) && name.ends_with(SETTINGS_SUFFIX))
      files.push_back(entry->path());
  }
  return files;
}

bool same_file(const struct stat& a, const fs::path& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool is_file_writing_tool(std::string_view tool) {
  return std::find(FILE_WRITING_TOOLS.begin(), FILE_WRITING_TOOLS.end(), tool) !=
         FILE_WRITING_TOOLS.end();
}

RuleMatch path_rule_allows(std::string_view specifier, const std::string& workspace,
                           const nlohmann::ordered_json& input) {
  if (!specifier.starts_with(ABSOLUTE_MARK)) return RuleMatch::unsure;
  std::string_view rule_text = specifier.substr(ABSOLUTE_MARK.size() - 1);
  const bool subtree = rule_text.ends_with(SUBTREE_MARK);
  if (subtree) rule_text.remove_suffix(SUBTREE_MARK.size());
  if (!literal(rule_text)) return RuleMatch::unsure;
  const std::optional<fs::path> target = written_target(workspace, input);
  if (!target) return RuleMatch::unsure;
  const fs::path rule_path = normal(fs::path(rule_text));
  if (!covers(*target, rule_path, subtree)) return RuleMatch::no;

  if (resolves_through_process_link(*target)) return RuleMatch::unsure;
  const std::optional<fs::path> real_target = resolved(*target);
  const std::optional<fs::path> real_rule = resolved(rule_path);
  const std::optional<fs::path> real_workspace = resolved(workspace);
  if (!real_target || !real_rule || !real_workspace) return RuleMatch::unsure;
  if (!covers(*real_target, *real_rule, subtree)) return RuleMatch::unsure;
  if (!is_inside(*target, normal(workspace)) || !is_inside(*real_target, *real_workspace))
    return RuleMatch::unsure;
  return RuleMatch::yes;
}

std::optional<std::string> file_rule(std::string_view tool, const std::string& workspace,
                                     const nlohmann::ordered_json& input) {
  const std::optional<fs::path> target = written_target(workspace, input);
  if (!target || !literal(target->string()) || resolves_through_process_link(*target))
    return std::nullopt;
  const std::optional<fs::path> real_target = resolved(*target);
  const std::optional<fs::path> real_workspace = resolved(workspace);
  if (!real_target || !real_workspace || !is_inside(*target, normal(workspace)) ||
      !is_inside(*real_target, *real_workspace) || *target == normal(workspace))
    return std::nullopt;
  return std::string(tool) + "(/" + target->string() + ")";
}

bool write_needs_person(const std::string& workspace, const std::string& home,
                        const nlohmann::ordered_json& input) {
  const std::optional<std::string> text = write_target_path(input);
  if (!text) return false;
  const std::optional<fs::path> target = written_target(workspace, input);
  if (!target || resolves_through_process_link(*target)) return true;
  const std::optional<fs::path> real_target = resolved(*target);
  if (!real_target) return true;

  const std::optional<fs::path> home_path =
      home.empty() ? std::nullopt : std::optional<fs::path>(normal(home));
  const std::optional<fs::path> real_home = home_path ? resolved(*home_path) : home_path;
  const fs::path workspace_path = normal(workspace);
  const fs::path real_workspace = resolved(workspace_path).value_or(workspace_path);
  for (const fs::path& path : {*target, *real_target}) {
    if (sensitive(path, home_path, workspace_path) ||
        sensitive(path, real_home ? real_home : home_path, real_workspace))
      return true;
  }

  struct stat file {};
  if (::stat(target->c_str(), &file) != 0) return false;  // a new file is no other name
  if (S_ISREG(file.st_mode) && file.st_nlink > 1) return true;
  for (const fs::path& sensitive_file : sensitive_files(home_path, workspace_path))
    if (same_file(file, sensitive_file)) return true;
  return false;
}

}  // namespace zererir
