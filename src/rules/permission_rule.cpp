// What the engine was seen to do with shell command rules, and what the matching here follows:
// an exact rule allows that command as written (quotes included, blanks not folded), except
// one with a redirection, a pipe or a background "&", which allows nothing; "*" in a rule is a
// wildcard; "PREFIX:*" allows the prefix alone or followed by a blank and more, but asks for a
// command that begins with a variable assignment or holds an expansion ($VAR, $(...), `...`)
// or a redirection; a compound command ("a && b", "a; b", a newline) needs every part allowed.
// The daemon does not take commands apart, so a compound command never matches here.
#include "rules/permission_rule.h"

#include <algorithm>
#include <cctype>

#include "rules/protocol_guard.h"

namespace zererir {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view PREFIX_MARK = ":*";
constexpr std::string_view DOMAIN_MARK = "domain:";

// Characters after which a command is no longer one plain command held exactly by a rule:
// grouping, wildcards, expansions, escapes, comments, redirections and command separators.
constexpr std::string_view NOT_HELD = "()*?[]{}~!$`\\#<>;&|";
// Characters through which the shell may make a command name that the text does not show.
constexpr std::string_view OPAQUE = "'\"\\$`*?[]{}~";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool has_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

bool is_name_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// A command an exact rule holds as it stands: one command, no blank at either end, nothing
// the shell would expand or redirect.
bool held_exactly(std::string_view command) {
  return !command.empty() && command.front() != ' ' && command.back() != ' ' &&
         !has_control(command) && !has_any(command, NOT_HELD);
}

// A command held exactly that the shell takes word by word as written: no quotes and no
// variable assignment before the command name.
bool plain(std::string_view command) {
  if (!held_exactly(command) || has_any(command, "'\"")) return false;
  const std::string_view first_word = command.substr(0, command.find(' '));
  return first_word.find('=') == std::string_view::npos;
}

// Whether `command` certainly does not run what `part` names: nothing in it can produce a
// text it does not show, and `part` does not occur in it.
bool certainly_without(std::string_view command, std::string_view part) {
  return !has_any(command, OPAQUE) && command.find(part) == std::string_view::npos;
}

RuleMatch match_exact_command(std::string_view rule_command, std::string_view command) {
  if (!held_exactly(rule_command)) return RuleMatch::unsure;
  if (command == rule_command) return RuleMatch::yes;
  if (plain(command) || certainly_without(command, rule_command)) return RuleMatch::no;
  return RuleMatch::unsure;
}

RuleMatch match_command_prefix(std::string_view prefix, std::string_view command) {
  if (!plain(prefix)) return RuleMatch::unsure;
  if (plain(command)) {
    const bool starts =
        command == prefix || (command.starts_with(prefix) && command[prefix.size()] == ' ');
    return starts ? RuleMatch::yes : RuleMatch::no;
  }
  return certainly_without(command, prefix) ? RuleMatch::no : RuleMatch::unsure;
}

RuleMatch match_command(std::string_view specifier, const ordered_json& input) {
  const auto found = input.is_object() ? input.find("command") : input.end();
  if (found == input.end() || !found->is_string()) return RuleMatch::unsure;
  const std::string& command = found->get_ref<const std::string&>();
  if (specifier.ends_with(PREFIX_MARK))
    return match_command_prefix(specifier.substr(0, specifier.size() - PREFIX_MARK.size()),
                                command);
  return match_exact_command(specifier, command);
}

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

RuleMatch match_domain(std::string_view specifier, const ordered_json& input) {
  if (!specifier.starts_with(DOMAIN_MARK)) return RuleMatch::unsure;
  const std::string domain = lower_case(specifier.substr(DOMAIN_MARK.size()));
  if (domain.empty() || has_any(domain, "*")) return RuleMatch::unsure;
  const auto found = input.is_object() ? input.find("url") : input.end();
  if (found == input.end() || !found->is_string()) return RuleMatch::unsure;
  const std::optional<std::string> host = url_host(found->get_ref<const std::string&>());
  if (!host) return RuleMatch::unsure;
  if (*host == domain) return RuleMatch::yes;
  // The engine may count a subdomain as covered by its domain.
  if (host->ends_with("." + domain)) return RuleMatch::unsure;
  return RuleMatch::no;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal numbers from 0 to 255 without leading zeros: the one way of writing an IPv4
// address that an address parser leaves as it is.
bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot - start);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

ParsedRule parse_rule(std::string_view text) {
  if (text.empty()) return {std::nullopt, "规则为空"};
  const std::size_t open = text.find('(');
  const std::string_view name = text.substr(0, open);
  if (name.empty() || std::isalpha(static_cast<unsigned char>(name.front())) == 0 ||
      !std::all_of(name.begin(), name.end(), is_name_character))
    return {std::nullopt, "工具名应以字母开头，只含字母、数字、_ 和 -"};
  PermissionRule rule{std::string(name), std::nullopt};
  if (open == std::string_view::npos) return {rule, ""};
  if (!text.ends_with(')')) return {std::nullopt, "括号未闭合，或右括号后还有内容"};
  const std::string_view specifier = text.substr(open + 1, text.size() - open - 2);
  if (specifier.empty()) return {std::nullopt, "括号内为空"};
  if (has_any(specifier, "()")) return {std::nullopt, "括号内不能再有括号"};
  if (has_control(specifier)) return {std::nullopt, "含有换行等控制字符"};
  rule.specifier = std::string(specifier);
  return {rule, ""};
}

RuleMatch match_rule(const PermissionRule& rule, std::string_view tool, const ordered_json& input) {
  if (rule.tool != tool) {
    // A rule naming a tool server covers every tool of that server.
    return tool.starts_with(rule.tool + "__") ? RuleMatch::unsure : RuleMatch::no;
  }
  if (!rule.specifier) return RuleMatch::yes;
  if (tool == "Bash") return match_command(*rule.specifier, input);
  if (tool == "WebFetch") return match_domain(*rule.specifier, input);
  return RuleMatch::unsure;
}

RuleMatch match_entry(std::string_view entry, std::string_view tool, const ordered_json& input) {
  const ParsedRule parsed = parse_rule(entry);
  if (!parsed.rule) return entry == tool ? RuleMatch::yes : RuleMatch::no;
  return match_rule(*parsed.rule, tool, input);
}

EntryMatch first_match(const std::vector<std::string>& entries, std::string_view tool,
                       const ordered_json& input) {
  EntryMatch found;
  for (const std::string& entry : entries) {
    const RuleMatch match = match_entry(entry, tool, input);
    if (match == RuleMatch::yes) return {match, entry};
    if (match == RuleMatch::unsure && found.match == RuleMatch::no) found = {match, entry};
  }
  return found;
}

std::vector<std::string> handed_allowed_rules(const std::vector<std::string>& always_allow,
                                              const std::vector<std::string>& allow_rules) {
  std::vector<std::string> handed;
  const auto hand = [&](const std::string& entry) {
    const ParsedRule parsed = parse_rule(entry);
    if (!parsed.rule) return;
    if (std::find(FILE_WRITING_TOOLS.begin(), FILE_WRITING_TOOLS.end(), parsed.rule->tool) !=
        FILE_WRITING_TOOLS.end())
      return;
    if (std::find(handed.begin(), handed.end(), entry) == handed.end()) handed.push_back(entry);
  };
  for (const std::string& entry : always_allow) hand(entry);
  for (const std::string& entry : allow_rules) hand(entry);
  return handed;
}

std::optional<std::string> scoped_rule(std::string_view tool, const ordered_json& input) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = input.is_object() ? input.find(key) : input.end();
    if (found == input.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (tool == "Bash") {
    const std::optional<std::string> command = text("command");
    if (!command || !held_exactly(*command)) return std::nullopt;
    return "Bash(" + *command + ")";
  }
  if (tool == "WebFetch") {
    const std::optional<std::string> url = text("url");
    const std::optional<std::string> host = url ? url_host(*url) : std::nullopt;
    if (!host) return std::nullopt;
    return "WebFetch(" + std::string(DOMAIN_MARK) + *host + ")";
  }
  return std::string(tool);
}

std::optional<std::string> url_host(std::string_view url) {
  const std::string scheme = lower_case(url.substr(0, url.find("://") + 3));
  if (scheme != "http://" && scheme != "https://") return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return std::nullopt;
    host = host.substr(0, colon);
  }
  const bool readable =
      !host.empty() && host.front() != '.' && host.back() != '.' &&
      std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
      });
  if (!readable) return std::nullopt;
  // A last label of digits (or "0x…") makes an address parser read the host as an IPv4
  // address in one of its many spellings.
  const std::string lowered = lower_case(host);
  const std::string_view last = std::string_view(lowered).substr(lowered.rfind('.') + 1);
  if ((all_digits(last) || last.starts_with("0x")) && !canonical_ipv4(lowered)) return std::nullopt;
  return lowered;
}

}  // namespace zererir
