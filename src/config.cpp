/*
 * Reads a JSON configuration file into a Config and refuses values it cannot use with a
 * ConfigError whose message names the key or the path. Config::load normalises the path, checks
 * that a regular file is there, has read_document vet and parse the bytes, then passes the object
 * to Config::from_dict. That first converts the values one by one and only then checks their
 * ranges and the workspace directory, so a wrong type is reported before a bad range. Nothing is
 * shared between calls except errno, which must be read straight after the call that sets it.
 */
#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "engine/json_depth.h"
#include "text.h"

namespace {

using nlohmann::json;

constexpr unsigned char BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};

ConfigError wrong_type(const std::string& key, const std::string& detail) {
  return ConfigError("配置值类型错误：" + key + " " + detail);
}

// Invalid UTF-8 inside a value is replaced instead of making dump throw, so building an error
// message cannot itself fail with a JSON exception.
std::string shown(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON text holding a decimal number, optionally signed, surrounded by whitespace.
// `whole` allows digits only; otherwise a fraction and an exponent may follow.
bool parse_decimal_text(const std::string& raw, bool whole, std::string& number) {
  number = trim_utf8(raw);
  std::size_t i = 0;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  // "+7" passes, while "7.0" is refused here even though the JSON number 7.0 is accepted by
  // to_whole_number.
  if (whole) return mantissa > 0 && i == number.size();
  if (i < number.size() && number[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, "." does not.
  if (mantissa == 0) return false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == number.size();
}

std::string to_path(const std::string& key, const json& value) {
  if (!value.is_string()) throw wrong_type(key, "应为路径文本，实际为 " + shown(value));
  return normal_form(value.get<std::string>());
}

std::string to_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : shown(value);
}

std::int64_t to_whole_number(const std::string& key, const json& value) {
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  // is_number_integer also holds for unsigned values, so those above INT64_MAX must be caught
  // first; the conversion below would turn them negative.
  if (value.is_number_integer() && value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw wrong_type(key, "超出整数范围：" + shown(value));
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The upper bound is exclusive because
    // 2^63 is exact as a double but one too large for int64_t, whereas -2^63 still fits.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number >= LIMIT || number < -LIMIT)
      throw wrong_type(key, "超出整数范围：" + shown(value));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    std::string number;
    if (!parse_decimal_text(value.get<std::string>(), true, number))
      throw wrong_type(key, "应为整数，实际为 " + shown(value));
    // strtoll reports overflow only through errno and leaves it alone on success, so an older
    // ERANGE would refuse a good number. No end pointer is needed, since the text is already known
    // to be all digits after the sign.
    errno = 0;
    const long long parsed = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE) throw wrong_type(key, "超出整数范围：" + shown(value));
    return parsed;
  }
  throw wrong_type(key, "应为整数，实际为 " + shown(value));
}

double to_number(const std::string& key, const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw wrong_type(key, "不是有限数：" + shown(value));
    return number;
  }
  if (value.is_string()) {
    std::string number;
    if (!parse_decimal_text(value.get<std::string>(), false, number))
      throw wrong_type(key, "应为数字，实际为 " + shown(value));
    const double parsed = std::strtod(number.c_str(), nullptr);
    // A well-formed text can still be too large: "1e999" becomes infinity and is refused here.
    if (!std::isfinite(parsed)) throw wrong_type(key, "不是有限数：" + shown(value));
    return parsed;
  }
  throw wrong_type(key, "应为数字，实际为 " + shown(value));
}

// A program and its arguments: an array of texts; absent, null or [] means none.
std::vector<std::string> to_command(const std::string& key, const json& value) {
  if (value.is_null()) return {};
  if (!value.is_array())
    throw wrong_type(key, "应为文本数组（程序及其参数），实际为 " + shown(value));
  std::vector<std::string> command;
  for (const json& item : value) {
    // Each earlier item has been pushed, so size plus one is the position of this item, counted
    // from 1.
    if (!item.is_string())
      throw wrong_type(
          key, "第 " + std::to_string(command.size() + 1) + " 项应为文本，实际为 " + shown(item));
    command.push_back(item.get<std::string>());
  }
  return command;
}

// Why the notification command cannot be run as configured, or empty when it can.
std::string command_problem(const std::vector<std::string>& command, const std::string& auth_key) {
  if (command.empty()) return "";
  const std::string& program = command.front();
  if (program.empty()) return "notify_command 的程序名不能为空";
  // "notify" and "/usr/bin/notify" pass, "bin/notify" does not: its meaning would depend on the
  // working directory.
  if (program.find('/') != std::string::npos && program.front() != '/')
    return "notify_command 的程序必须是绝对路径或 PATH 上的命令名：" + program;
  // Starts at 0 so that the program name is checked like its arguments. The test for an empty
  // auth_key matters because searching for an empty text succeeds at once, which would refuse
  // every command.
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i].find('\0') != std::string::npos)
      return "notify_command 第 " + std::to_string(i + 1) + " 项含有 NUL 字符";
    // The credential must not show in any process listing.
    if (!auth_key.empty() && command[i].find(auth_key) != std::string::npos)
      return "notify_command 不能包含 auth_key 的值";
  }
  return "";
}

enum class FileKind { missing, regular, directory, other };

// Follows symbolic links. A lookup that fails for another reason than absence is a
// ConfigError of its own, since the fixed messages only cover absence.
FileKind file_kind(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // ENOTDIR means that a leading part of the path is not a directory, so nothing can exist at
    // that path.
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::missing;
    throw ConfigError("无法访问 " + path + "：" + std::strerror(errno));
  }
  if (S_ISREG(status.st_mode)) return FileKind::regular;
  if (S_ISDIR(status.st_mode)) return FileKind::directory;
  return FileKind::other;
}

json read_document(const std::string& path) {
  const auto fail = [&](const std::string& detail) {
    return ConfigError("配置文件读取失败（" + path + "）：" + detail);
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) throw fail(std::strerror(errno));
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) throw fail(std::strerror(errno));
  const std::string bytes = content.str();
  // Must come before the parse, because the JSON library skips a leading mark and would accept the
  // file.
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), BYTE_ORDER_MARK, 3) == 0)
    throw fail("文件以 UTF-8 字节序标记开头，不是有效的 JSON");
  if (const auto offset = utf8_error_offset(bytes))
    throw fail("不是有效的 UTF-8（第 " + std::to_string(*offset) + " 字节）");
  if (engine::json_nesting_exceeds(bytes))
    throw fail("JSON 嵌套超过 " + std::to_string(engine::MAX_JSON_DEPTH) + " 层");
  try {
    return json::parse(bytes);
  } catch (const json::exception& error) {
    throw fail(error.what());
  }
}

}  // namespace

// Drops empty and "." components: "/a//./b/" gives "/a/b", "/" stays "/", and "" gives ".". The
// result is never empty, which from_dict relies on when it looks at the first character. ".." is
// kept, since removing it textually could name another place when a symbolic link is involved.
std::string normal_form(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  std::string result = !path.empty() && path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) result += '/';
    result += components[i];
  }
  return result.empty() ? "." : result;
}

// The root already ends with a slash, so "/" and "x" give "/x", not "//x".
std::string join_path(const std::string& directory, std::string_view name) {
  return directory.ends_with('/') ? directory + std::string(name)
                                  : directory + "/" + std::string(name);
}

Config Config::load(const std::string& path) {
  const std::string shown_path = normal_form(path);
  if (file_kind(shown_path) != FileKind::regular)
    throw ConfigError("配置文件不存在：" + shown_path);
  const json document = read_document(shown_path);
  if (!document.is_object())
    throw ConfigError("配置文件格式错误：顶层必须是对象（" + shown_path + "）");
  // Hands on the path as the caller wrote it, so config_path keeps that form; the normalised one
  // serves for reading and messages.
  return from_dict(document, path);
}

Config Config::from_dict(const json& data, const std::string& path) {
  const auto member = [&](std::string_view key) -> const json* {
    const auto found = data.find(std::string(key));
    return found == data.end() ? nullptr : &*found;
  };
  // The reference returned points into data, so it is valid only as long as data is.
  const auto required = [&](std::string_view key) -> const json& {
    const json* value = member(key);
    if (value == nullptr) throw ConfigError("配置缺少必填键：" + std::string(key));
    return *value;
  };
  Config config;
  config.workspace = to_path("workspace", required("workspace"));
  config.endpoint = to_text(required("endpoint"));
  config.model = to_text(required("model"));
  if (const json* v = member("auth_key")) config.auth_key = to_text(*v);
  if (const json* v = member("approve_timeout_min"))
    config.approve_timeout_min = to_whole_number("approve_timeout_min", *v);
  if (const json* v = member("debounce_seconds"))
    config.debounce_seconds = to_number("debounce_seconds", *v);
  if (const json* v = member("effort")) config.effort = to_text(*v);
  if (const json* v = member("cli_path")) config.cli_path = to_text(*v);
  if (const json* v = member("notify_command"))
    config.notify_command = to_command("notify_command", *v);
  config.config_path = path;

  if (config.workspace.front() != '/') throw ConfigError("workspace 必须是绝对路径");
  if (file_kind(config.workspace) != FileKind::directory)
    throw ConfigError("工作区目录不存在：" + config.workspace);
  if (!config.endpoint.starts_with("http://") && !config.endpoint.starts_with("https://"))
    throw ConfigError("endpoint 必须以 http:// 或 https:// 开头");
  if (config.model.empty()) throw ConfigError("model 不能为空");
  // A timeout of 0.5 was already cut to 0 and is refused here, while a debounce of 0 is allowed.
  // to_number lets no NaN through, so the comparison with 0 can be relied on.
  if (config.approve_timeout_min <= 0 || config.debounce_seconds < 0)
    throw ConfigError("approve_timeout_min / debounce_seconds 取值非法");
  // Needs both values converted, as the command is searched for the key.
  if (const std::string problem = command_problem(config.notify_command, config.auth_key);
      !problem.empty())
    throw ConfigError(problem);
  return config;
}
