// Permission rules in the engine's syntax ("Bash", "Bash(npm test)", "Bash(npm test:*)",
// "WebFetch(domain:docs.python.org)"): reading and checking one, the daemon's own matching of
// a tool use against it, and the rule an "always" approval keeps for one tool use.
//
// The daemon matches only what it can match exactly as the engine does: a bare tool name, an
// exact shell command, a command prefix ("PREFIX:*") and a WebFetch host ("domain:HOST").
// Every other form, and every command or address it cannot read with certainty, is
// RuleMatch::unsure, so the gate asks a person rather than allowing, and never refuses on a
// guess either.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zererir {

// A tool name and, in parentheses after it, an optional specifier.
struct PermissionRule {
  std::string tool;
  std::optional<std::string> specifier;
};

// The rule `text` holds, or why it is not one (a text to follow "规则 … 非法：").
struct ParsedRule {
  std::optional<PermissionRule> rule;
  std::string problem;
};

// A tool name (a letter, then letters, digits, "_" and "-"), optionally followed by a
// non-empty specifier in parentheses that holds no parenthesis and no control character.
// Nothing may stand before the name or after the closing parenthesis.
ParsedRule parse_rule(std::string_view text);

enum class RuleMatch { no, yes, unsure };

// Whether `rule` covers one use of `tool` with `input`, as the engine would decide it.
RuleMatch match_rule(const PermissionRule& rule, std::string_view tool,
                     const nlohmann::ordered_json& input);

// Whether an entry of an allow or deny list covers the tool use. An entry that is not a rule
// (a tool name the engine sent that the syntax does not take) covers its own name only.
RuleMatch match_entry(std::string_view entry, std::string_view tool,
                      const nlohmann::ordered_json& input);

// The first entry of `entries` that covers the use (RuleMatch::yes), else the first that
// might (unsure), else no match with an empty entry.
struct EntryMatch {
  RuleMatch match = RuleMatch::no;
  std::string entry;
};
EntryMatch first_match(const std::vector<std::string>& entries, std::string_view tool,
                       const nlohmann::ordered_json& input);

// What the engine is given as allowed: the always-allow list, then the allow rules not on it,
// leaving out every entry for a tool that writes files, whose uses the protocol-file guard
// must see, and every entry that is not a rule, which could change the list it is put in.
std::vector<std::string> handed_allowed_rules(const std::vector<std::string>& always_allow,
                                              const std::vector<std::string>& allow_rules);

// The rule an "always" keeps when it covers what was approved and nothing more: the exact
// command of a Bash use, the host of a WebFetch address, the tool name of any other tool.
// None when the command or address cannot be held by a rule the engine matches exactly
// (a compound command, a redirection, an expansion, a wildcard), so the next use is asked.
std::optional<std::string> scoped_rule(std::string_view tool, const nlohmann::ordered_json& input);

// The host of an http or https address in lower case, when it can be read with certainty:
// letters, digits, dots and hyphens, optionally followed by a port; none otherwise.
std::optional<std::string> url_host(std::string_view url);

}  // namespace zererir
