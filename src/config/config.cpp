#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json/depth.h"
#include "base/json/readings.h"
#include "base/text.h"
#include "rules/permission_rule.h"
#include "rules/protocol_guard.h"

namespace zererir {

namespace {

using nlohmann::json;

// Configuration values of a wrong type: WRONG_TYPE, the key, a blank, and one of the details
// below followed by the value as written.
constexpr std::string_view WRONG_TYPE = "配置值类型错误：";
constexpr std::string_view NOT_A_PATH = "应为路径文本，实际为 ";
constexpr std::string_view NOT_WHOLE = "应为整数，实际为 ";
constexpr std::string_view NOT_A_NUMBER = "应为数字，实际为 ";
constexpr std::string_view OUT_OF_RANGE = "超出整数范围：";
constexpr std::string_view NOT_FINITE = "不是有限数：";
constexpr std::string_view NOT_A_COMMAND = "应为文本数组（程序及其参数），实际为 ";
constexpr std::string_view NOT_RULES = "应为规则文本数组，实际为 ";
// Files that cannot be read.
constexpr std::string_view FILE_MISSING = "配置文件不存在：";
constexpr std::string_view STARTS_WITH_BYTE_ORDER_MARK =
    "文件以 UTF-8 字节序标记开头，不是有效的 JSON";
constexpr std::string_view KEY_MISSING = "配置缺少必填键：";
// Values that are refused.
constexpr std::string_view WORKSPACE_NOT_ABSOLUTE = "workspace 必须是绝对路径";
constexpr std::string_view WORKSPACE_MISSING = "工作区目录不存在：";
constexpr std::string_view ENDPOINT_NOT_HTTP = "endpoint 必须以 http:// 或 https:// 开头";
constexpr std::string_view MODEL_EMPTY = "model 不能为空";
constexpr std::string_view BAD_LIMITS = "approve_timeout_min / debounce_seconds 取值非法";
constexpr std::string_view PROGRAM_EMPTY = "notify_command 的程序名不能为空";
constexpr std::string_view PROGRAM_NOT_ABSOLUTE =
    "notify_command 的程序必须是绝对路径或 PATH 上的命令名：";
constexpr std::string_view COMMAND_HOLDS_AUTH_KEY = "notify_command 不能包含 auth_key 的值";
constexpr std::string_view METRICS_NOT_ABSOLUTE = "metrics_file 必须是绝对路径：";
constexpr std::string_view METRICS_IN_WORKSPACE = "metrics_file 不能位于工作区内：";
constexpr std::string_view METRICS_IS_PROTOCOL_FILE = "metrics_file 不能是工作区的协议文件：";
constexpr std::string_view METRICS_HAS_PROTOCOL_NAME =
    "metrics_file 不能以工作区协议文件的名称命名：";
constexpr std::string_view METRICS_DIRECTORY_MISSING = "metrics_file 所在目录不存在：";
constexpr std::string_view METRICS_IS_DIRECTORY = "metrics_file 是一个目录：";
// Limits out of their range: the key, LIMIT_REFUSED, the rule, LIMIT_ACTUAL and the value as
// written.
constexpr std::string_view LIMIT_REFUSED = " 取值非法：";
constexpr std::string_view AT_LEAST_ONE = "应为不小于 1 的整数";
constexpr std::string_view MORE_THAN_ZERO = "应为大于 0 的数";
constexpr std::string_view LIMIT_ACTUAL = "，实际为 ";

ConfigError wrong_type(const std::string& key, std::string_view detail, const json& value) {
  return ConfigError(std::string(WRONG_TYPE) + key + " " + std::string(detail) +
                     compact_text(value));
}

ConfigError limit_refused(const std::string& key, std::string_view rule, const json& value) {
  return ConfigError(key + std::string(LIMIT_REFUSED) + std::string(rule) +
                     std::string(LIMIT_ACTUAL) + compact_text(value));
}

std::string command_item_not_text(std::size_t position) {
  return "第 " + std::to_string(position) + " 项应为文本，实际为 ";
}

// A NUL would cut a text short wherever the system takes it (a path, an argument, a
// header), so that what is used is not what was written; the value itself is not repeated.
ConfigError holds_nul(const std::string& key) { return ConfigError(key + " 含有 NUL 字符"); }

ConfigError item_holds_nul(const std::string& key, std::size_t position) {
  return ConfigError(key + " 第 " + std::to_string(position) + " 项含有 NUL 字符");
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

ConfigError rule_refused(const std::string& key, std::size_t position, const std::string& rule,
                         const std::string& problem) {
  return ConfigError(key + " 第 " + std::to_string(position) + " 项规则非法（" + rule + "）：" +
                     problem);
}

ConfigError scope_refused(const json& value) {
  return ConfigError("always_scope 取值非法：应为 \"tool\" 或 \"command\"，实际为 " +
                     compact_text(value));
}

ConfigError inaccessible(const std::string& path, int error) {
  return ConfigError("无法访问 " + path + "：" + system_error_text(error));
}

ConfigError unreadable(const std::string& path, const std::string& detail) {
  return ConfigError("配置文件读取失败（" + path + "）：" + detail);
}

std::string not_utf8_detail(std::size_t offset) {
  return "不是有效的 UTF-8（第 " + std::to_string(offset) + " 字节）";
}

std::string nesting_detail(std::size_t depth) {
  return "JSON 嵌套超过 " + std::to_string(depth) + " 层";
}

ConfigError not_an_object(const std::string& path) {
  return ConfigError("配置文件格式错误：顶层必须是对象（" + path + "）");
}

// A JSON text holding a decimal number, optionally signed, surrounded by whitespace; a
// fraction and an exponent may follow the digits.
bool parse_decimal_text(const std::string& raw, std::string& number) {
  number = trim_utf8(raw);
  std::size_t i = 0;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  if (i < number.size() && number[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == number.size();
}

std::string to_path(const std::string& key, const json& value) {
  if (!value.is_string()) throw wrong_type(key, NOT_A_PATH, value);
  const std::string path = value.get<std::string>();
  if (has_nul(path)) throw holds_nul(key);
  return normal_form(path);
}

// A text key takes any value: one that is no text as its compact JSON text.
std::string to_text(const std::string& key, const json& value) {
  std::string text = text_or_compact(value);
  if (has_nul(text)) throw holds_nul(key);
  return text;
}

std::int64_t to_whole_number(const std::string& key, const json& value) {
  const WholeNumber number = whole_number(value);
  switch (number.error) {
    case WholeNumberError::none:
      return number.value;
    case WholeNumberError::not_whole:
      throw wrong_type(key, NOT_WHOLE, value);
    case WholeNumberError::out_of_range:
    case WholeNumberError::not_finite:
      break;
  }
  throw wrong_type(key, OUT_OF_RANGE, value);
}

double to_number(const std::string& key, const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw wrong_type(key, NOT_FINITE, value);
    return number;
  }
  if (value.is_string()) {
    std::string number;
    if (!parse_decimal_text(value.get<std::string>(), number))
      throw wrong_type(key, NOT_A_NUMBER, value);
    const double parsed = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(parsed)) throw wrong_type(key, NOT_FINITE, value);
    return parsed;
  }
  throw wrong_type(key, NOT_A_NUMBER, value);
}

// The limits of a run: absent or null is no limit. A value converts like the other numbers
// (so a fraction is cut toward zero), then must lie in the limit's range.
std::optional<std::int64_t> to_whole_limit(const std::string& key, const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::int64_t number = to_whole_number(key, *value);
  if (number < 1) throw limit_refused(key, AT_LEAST_ONE, *value);
  return number;
}

std::optional<double> to_amount_limit(const std::string& key, const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const double amount = to_number(key, *value);
  if (amount <= 0) throw limit_refused(key, MORE_THAN_ZERO, *value);
  return amount;
}

// A program and its arguments: an array of texts; absent, null or [] means none.
std::vector<std::string> to_command(const std::string& key, const json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) throw wrong_type(key, NOT_A_COMMAND, value);
  std::vector<std::string> command;
  for (const json& item : value) {
    const std::size_t position = command.size() + 1;
    if (!item.is_string()) throw wrong_type(key, command_item_not_text(position), item);
    command.push_back(item.get<std::string>());
    if (has_nul(command.back())) throw item_holds_nul(key, position);
  }
  return command;
}

// Rules in the engine's syntax: an array of texts, each one rule; absent, null or [] means
// none.
std::vector<std::string> to_rules(const std::string& key, const json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) throw wrong_type(key, NOT_RULES, *value);
  std::vector<std::string> rules;
  for (const json& item : *value) {
    const std::size_t position = rules.size() + 1;
    if (!item.is_string()) throw wrong_type(key, command_item_not_text(position), item);
    const std::string rule = item.get<std::string>();
    if (has_nul(rule)) throw item_holds_nul(key, position);
    if (const ParsedRule parsed = parse_rule(rule); !parsed.rule)
      throw rule_refused(key, position, rule, parsed.problem);
    rules.push_back(rule);
  }
  return rules;
}

AlwaysScope to_scope(const json* value) {
  if (value == nullptr || value->is_null()) return AlwaysScope::tool;
  if (*value == "tool") return AlwaysScope::tool;
  if (*value == "command") return AlwaysScope::command;
  throw scope_refused(*value);
}

// Why the notification command cannot be run as configured, or empty when it can.
std::string command_problem(const std::vector<std::string>& command, const std::string& auth_key) {
  if (command.empty()) return "";
  const std::string& program = command.front();
  if (program.empty()) return std::string(PROGRAM_EMPTY);
  if (program.find('/') != std::string::npos && program.front() != '/')
    return std::string(PROGRAM_NOT_ABSOLUTE) + program;
  // The credential must not show in any process listing.
  for (const std::string& item : command)
    if (!auth_key.empty() && item.find(auth_key) != std::string::npos)
      return std::string(COMMAND_HOLDS_AUTH_KEY);
  return "";
}

enum class FileKind { missing, regular, directory, other };

// Follows symbolic links. A lookup that fails for another reason than absence is a
// ConfigError of its own, since the fixed messages only cover absence.
FileKind file_kind(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::missing;
    throw inaccessible(path, errno);
  }
  if (S_ISREG(status.st_mode)) return FileKind::regular;
  if (S_ISDIR(status.st_mode)) return FileKind::directory;
  return FileKind::other;
}

// The resolved form of an existing `path`, else `path` itself.
std::string resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

// The metrics file is written by the daemon into a directory a collector reads: never into
// the workspace, where the agent could take it for its own, and never over a protocol file.
// Nor does it bear a protocol file's name anywhere: a write led into the workspace after all
// would replace one of them.
void check_metrics_file(const std::string& path, const std::string& workspace) {
  if (path.front() != '/') throw ConfigError(std::string(METRICS_NOT_ABSOLUTE) + path);
  const std::filesystem::path parts(path);
  const std::string directory = parts.parent_path().string();
  if (is_inside(path, workspace) || is_inside(resolved(directory), resolved(workspace)))
    throw ConfigError(std::string(METRICS_IN_WORKSPACE) + path);
  const std::string name = parts.filename().string();
  if (std::find(WORKSPACE_FILES.begin(), WORKSPACE_FILES.end(), name) != WORKSPACE_FILES.end())
    throw ConfigError(std::string(METRICS_HAS_PROTOCOL_NAME) + name);
  if (protocol_file_identity(workspace, path))
    throw ConfigError(std::string(METRICS_IS_PROTOCOL_FILE) + path);
  if (file_kind(directory) != FileKind::directory)
    throw ConfigError(std::string(METRICS_DIRECTORY_MISSING) + directory);
  if (file_kind(path) == FileKind::directory)
    throw ConfigError(std::string(METRICS_IS_DIRECTORY) + path);
}

json read_document(const std::string& path) {
  const auto fail = [&](const std::string& detail) { return unreadable(path, detail); };
  std::optional<std::string> read;
  try {
    read = read_whole_file(path);
  } catch (const std::system_error& error) {
    throw fail(error.code().message());
  }
  // Load found a regular file here a moment ago; something else in its place now is as if
  // it were missing.
  if (!read) throw ConfigError(std::string(FILE_MISSING) + path);
  const std::string& bytes = *read;
  if (starts_with_byte_order_mark(bytes)) throw fail(std::string(STARTS_WITH_BYTE_ORDER_MARK));
  if (const auto offset = utf8_error_offset(bytes)) throw fail(not_utf8_detail(*offset));
  if (json_nesting_exceeds(bytes)) throw fail(nesting_detail(MAX_JSON_DEPTH));
  try {
    return json::parse(bytes);
  } catch (const json::exception& error) {
    throw fail(error.what());
  }
}

}  // namespace

Config Config::load(const std::string& path) {
  const std::string shown_path = normal_form(path);
  if (file_kind(shown_path) != FileKind::regular)
    throw ConfigError(std::string(FILE_MISSING) + shown_path);
  const json document = read_document(shown_path);
  if (!document.is_object()) throw not_an_object(shown_path);
  return from_dict(document, path);
}

Config Config::from_dict(const json& data, const std::string& path) {
  const auto required = [&](std::string_view key) -> const json& {
    const json* value = member(data, key);
    if (value == nullptr) throw ConfigError(std::string(KEY_MISSING) + std::string(key));
    return *value;
  };
  Config config;
  config.workspace = to_path("workspace", required("workspace"));
  config.endpoint = to_text("endpoint", required("endpoint"));
  config.model = to_text("model", required("model"));
  if (const json* v = member(data, "auth_key")) config.auth_key = to_text("auth_key", *v);
  if (const json* v = member(data, "approve_timeout_min"))
    config.approve_timeout_min = to_whole_number("approve_timeout_min", *v);
  if (const json* v = member(data, "debounce_seconds"))
    config.debounce_seconds = to_number("debounce_seconds", *v);
  if (const json* v = member(data, "effort")) config.effort = to_text("effort", *v);
  if (const json* v = member(data, "cli_path")) config.cli_path = to_text("cli_path", *v);
  if (const json* v = member(data, "notify_command"))
    config.notify_command = to_command("notify_command", *v);
  config.max_turns = to_whole_limit("max_turns", member(data, "max_turns"));
  config.max_cost_usd = to_amount_limit("max_cost_usd", member(data, "max_cost_usd"));
  config.instruction_timeout_min =
      to_whole_limit("instruction_timeout_min", member(data, "instruction_timeout_min"));
  config.daily_cost_usd = to_amount_limit("daily_cost_usd", member(data, "daily_cost_usd"));
  config.always_scope = to_scope(member(data, "always_scope"));
  config.allow_rules = to_rules("allow_rules", member(data, "allow_rules"));
  config.deny_rules = to_rules("deny_rules", member(data, "deny_rules"));
  config.revoke_always = to_rules("revoke_always", member(data, "revoke_always"));
  if (const json* v = member(data, "metrics_file"); v != nullptr && !v->is_null())
    config.metrics_file = to_path("metrics_file", *v);
  config.config_path = path;

  if (config.workspace.front() != '/') throw ConfigError(std::string(WORKSPACE_NOT_ABSOLUTE));
  if (file_kind(config.workspace) != FileKind::directory)
    throw ConfigError(std::string(WORKSPACE_MISSING) + config.workspace);
  if (!config.endpoint.starts_with("http://") && !config.endpoint.starts_with("https://"))
    throw ConfigError(std::string(ENDPOINT_NOT_HTTP));
  if (config.model.empty()) throw ConfigError(std::string(MODEL_EMPTY));
  if (config.approve_timeout_min <= 0 || config.debounce_seconds < 0)
    throw ConfigError(std::string(BAD_LIMITS));
  if (const std::string problem = command_problem(config.notify_command, config.auth_key);
      !problem.empty())
    throw ConfigError(problem);
  if (!config.metrics_file.empty()) check_metrics_file(config.metrics_file, config.workspace);
  return config;
}

}  // namespace zererir
