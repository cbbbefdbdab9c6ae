// Rules of the tools that write files (Write, Edit, MultiEdit, NotebookEdit). The engine is
// never handed them, so the gate matches them itself, and only in two forms it can read with
// certainty: one file, "Write(//ABSOLUTE/PATH)", and everything below a directory,
// "Write(//ABSOLUTE/DIR/**)". Such a rule allows a write only inside the workspace. Some paths
// need a person whatever any rule or kept entry says: what the engine's shell or git would
// run unasked later (shell start-up files, git's configuration and hooks) and the engine's own
// settings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rules/permission_rule.h"

namespace zererir {

// Whether `tool` is one of FILE_WRITING_TOOLS.
bool is_file_writing_tool(std::string_view tool);

// Whether the path rule `specifier` (what stands in the parentheses) allows the write that
// `input` asks for, a relative target taken from `workspace`: yes only when the target, as
// written and with its links resolved, is the rule's file or lies below its directory, and
// lies inside the workspace; no when the target is plainly elsewhere; unsure for every other
// form of rule and every target that cannot be read with certainty.
RuleMatch path_rule_allows(std::string_view specifier, const std::string& workspace,
                           const nlohmann::ordered_json& input);

// The rule an "always" keeps for the one file a use of `tool` writes: "TOOL(//ABSOLUTE/PATH)".
// None when the target lies outside the workspace or holds a character the engine's path
// patterns would read as more than itself, so the next write is asked.
std::optional<std::string> file_rule(std::string_view tool, const std::string& workspace,
                                     const nlohmann::ordered_json& input);

// Whether the write `input` asks for reaches a path that always needs a person: the shell
// start-up files in `home`, the engine's settings (`home`/.claude/settings*.json and the
// workspace's .claude/), the workspace's .git/config and .git/hooks/. Links are followed, a
// file with other hard links counts (it may be any of them), and so does a target that cannot
// be told from here (through a process's links in /proc, or beginning with "~").
bool write_needs_person(const std::string& workspace, const std::string& home,
                        const nlohmann::ordered_json& input);

}  // namespace zererir
