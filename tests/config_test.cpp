/*
 * Checks how a JSON object or file becomes a Config, and the exact message with which an unusable
 * one is refused. Most tests build a small valid object with base, change a key or two, and either
 * read the resulting fields or compare the text that error_of catches. Config::from_dict handles
 * the values; Config::load comes before it with reading and parsing, and the file tests near the
 * end go through load. The messages are compared literally, so a change of wording in the program
 * has to be repeated in these tables. Temporary directories supply the workspace, which has to
 * exist for a configuration to be accepted.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <string_view>

#include "test_support.h"

using namespace zererir;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A configuration object with the three required keys for `workspace`, plus `extra`.
json base(const std::string& workspace, const json& extra = json::object()) {
  // The least that from_dict accepts, so a refusal in a test comes from the key it changed.
  json data = {{"workspace", workspace}, {"endpoint", "http://127.0.0.1:1"}, {"model", "m"}};
  // Entries of extra replace those above as well: {"model", 5} takes the place of "m".
  for (const auto& [key, value] : extra.items()) data[key] = value;
  return data;
}

std::string error_of(const json& data) {
  // Gives the message of the ConfigError, or an empty text when the object is accepted; the tests
  // use the empty text as "no error".
  return error_message<ConfigError>([&] { Config::from_dict(data); });
}

TEST(ConfigTest, DefaultsForOptionalKeys) {
  TempDir dir;
  const Config config = Config::from_dict(base(dir.path()), "p.json");
  EXPECT_EQ(config.workspace, dir.path());
  EXPECT_EQ(config.auth_key, "");
  // The tables below lean on 30 minutes and 3 seconds: a row that sets one of the two keys expects
  // the other at its default.
  EXPECT_EQ(config.approve_timeout_min, 30);
  EXPECT_EQ(config.debounce_seconds, 3);
  EXPECT_EQ(config.effort, "");
  EXPECT_EQ(config.cli_path, "");
  EXPECT_EQ(config.config_path, "p.json");
}

TEST(ConfigTest, ConvertsValues) {
  TempDir dir;
  struct Case {
    json extra;
    std::int64_t timeout;
    double debounce;
  };
  const Case cases[] = {
      {{{"approve_timeout_min", 2.9}}, 2, 3},    {{{"approve_timeout_min", "45"}}, 45, 3},
      {{{"approve_timeout_min", " +7 "}}, 7, 3}, {{{"approve_timeout_min", "\u3000+12\t"}}, 12, 3},
      {{{"approve_timeout_min", true}}, 1, 3},   {{{"debounce_seconds", 0}}, 30, 0},
      {{{"debounce_seconds", "2.5"}}, 30, 2.5},  {{{"debounce_seconds", " 1e-2 "}}, 30, 0.01},
      {{{"debounce_seconds", ".5"}}, 30, 0.5},   {{{"debounce_seconds", false}}, 30, 0},
  };
  for (const Case& c : cases) {
    const Config config = Config::from_dict(base(dir.path(), c.extra));
    EXPECT_EQ(config.approve_timeout_min, c.timeout) << c.extra;
    EXPECT_DOUBLE_EQ(config.debounce_seconds, c.debounce) << c.extra;
  }
}

TEST(ConfigTest, TextKeysTakeAnyValue) {
  TempDir dir;
  // Values that are not text are taken as their JSON text, so null becomes the word "null" here
  // and does not mean "not set". The unknown key x is ignored.
  const Config config = Config::from_dict(
      base(dir.path(), {{"model", 5}, {"effort", true}, {"cli_path", nullptr}, {"x", 1}}));
  EXPECT_EQ(config.model, "5");
  EXPECT_EQ(config.effort, "true");
  EXPECT_EQ(config.cli_path, "null");
}

TEST(ConfigTest, WorkspaceTakenInNormalForm) {
  TempDir dir;
  // Messages and later path comparisons see one spelling: the trailing "/" and "//./" both vanish.
  EXPECT_EQ(Config::from_dict(base(dir.path() + "/")).workspace, dir.path());
  EXPECT_EQ(Config::from_dict(base(dir.path() + "//./")).workspace, dir.path());
}

TEST(ConfigTest, RefusedDictionaries) {
  TempDir dir;
  // Not created, so it can stand for the missing workspace.
  const std::string missing_dir = dir.path() + "/nope";
  const json no_workspace = {{"model", "m"}};
  struct Case {
    json data;
    std::string message;  // exact, or a prefix when it ends with "…"
  };
  const Case cases[] = {
      {no_workspace, "配置缺少必填键：workspace"},
      {{{"workspace", dir.path()}, {"model", "m"}}, "配置缺少必填键：endpoint"},
      {{{"workspace", dir.path()}, {"endpoint", "http://x"}}, "配置缺少必填键：model"},
      {{{"workspace", 5}}, "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", "2.5"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", "abc"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", nullptr}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", json::array()}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", 1e300}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", 18446744073709551615ull}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", "99999999999999999999"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"debounce_seconds", "nan"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"debounce_seconds", "inf"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"debounce_seconds", "1e400"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"debounce_seconds", "1.2.3"}}), "配置值类型错误：…"},
      {base(dir.path(), {{"debounce_seconds", json::object()}}), "配置值类型错误：…"},
      {base(dir.path(), {{"debounce_seconds", std::nan("")}}), "配置值类型错误：…"},
      {base(dir.path(), {{"approve_timeout_min", 0.5}}),
       "approve_timeout_min / debounce_seconds 取值非法"},
      {base(dir.path(), {{"approve_timeout_min", -3}}),
       "approve_timeout_min / debounce_seconds 取值非法"},
      {base(dir.path(), {{"debounce_seconds", -1}}),
       "approve_timeout_min / debounce_seconds 取值非法"},
      {base("relative/ws"), "workspace 必须是绝对路径"},
      {base(missing_dir + "/"), "工作区目录不存在：" + missing_dir},
      {base(dir.path(), {{"endpoint", "HTTPS://x"}}), "endpoint 必须以 http:// 或 https:// 开头"},
      {base(dir.path(), {{"endpoint", "ftp://x"}}), "endpoint 必须以 http:// 或 https:// 开头"},
      {base(dir.path(), {{"model", ""}}), "model 不能为空"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.data);
    if (c.message.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so cutting three leaves the prefix: "配置值类型错误：…" is
      // compared up to and including the colon.
      EXPECT_TRUE(error.starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.data << " gave " << error;
    } else {
      EXPECT_EQ(error, c.message) << c.data;
    }
  }
  // A blank model is not empty.
  EXPECT_EQ(error_of(base(dir.path(), {{"model", " "}})), "");
}

TEST(ConfigTest, NotifyCommand) {
  TempDir dir;
  using Command = std::vector<std::string>;
  // null and an empty array both mean that no command is set. An empty argument is kept, as in
  // {"notify", ""}; only the program's name may not be empty.
  const std::pair<json, Command> accepted[] = {
      {json(nullptr), {}},
      {json::array(), {}},
      {{"notify-send"}, {"notify-send"}},
      {{"/usr/local/bin/notify", "--to", "ops"}, {"/usr/local/bin/notify", "--to", "ops"}},
      {{"notify", ""}, {"notify", ""}},
  };
  EXPECT_EQ(Config::from_dict(base(dir.path())).notify_command, Command());
  for (const auto& [value, command] : accepted)
    EXPECT_EQ(Config::from_dict(base(dir.path(), {{"notify_command", value}})).notify_command,
              command)
        << value;

  // Items are counted from 1. A program with a slash must be an absolute path, since "bin/notify"
  // would depend on the working directory. The length in std::string("a\0b", 3) keeps the NUL,
  // which a plain literal would end at. The messages for a NUL and for the credential leave the
  // value out.
  const std::pair<json, std::string> refused[] = {
      {"notify.sh",
       R"(配置值类型错误：notify_command 应为文本数组（程序及其参数），实际为 "notify.sh")"},
      {5, "配置值类型错误：notify_command 应为文本数组（程序及其参数），实际为 5"},
      {json::object(), "配置值类型错误：notify_command 应为文本数组（程序及其参数），实际为 {}"},
      {{"notify", 3}, "配置值类型错误：notify_command 第 2 项应为文本，实际为 3"},
      {{nullptr}, "配置值类型错误：notify_command 第 1 项应为文本，实际为 null"},
      {{""}, "notify_command 的程序名不能为空"},
      {{"bin/notify"}, "notify_command 的程序必须是绝对路径或 PATH 上的命令名：bin/notify"},
      {{"./notify"}, "notify_command 的程序必须是绝对路径或 PATH 上的命令名：./notify"},
      {{"notify", std::string("a\0b", 3)}, "notify_command 第 2 项含有 NUL 字符"},
      {{"notify", "Bearer sk-secret"}, "notify_command 不能包含 auth_key 的值"},
  };
  // The auth_key is set for each row so that the last one can fail: "Bearer sk-secret" contains it
  // as a part, not as the whole argument.
  for (const auto& [value, message] : refused)
    EXPECT_EQ(error_of(base(dir.path(), {{"notify_command", value}, {"auth_key", "sk-secret"}})),
              message)
        << value;
  // Without a credential there is nothing to leak.
  EXPECT_EQ(error_of(base(dir.path(), {{"notify_command", {"notify", "Bearer"}}})), "");
}

// The limit `key` holds, as JSON so whole numbers and amounts compare alike; null for none.
json limit_of(const Config& config, std::string_view key) {
  // One generic lambda serves the whole-number and the amount limits. In JSON 1 equals 1.0, so a
  // table may say 1 for a limit that is held as a double.
  const auto held = [](const auto& limit) { return limit ? json(*limit) : json(nullptr); };
  if (key == "max_turns") return held(config.max_turns);
  if (key == "max_cost_usd") return held(config.max_cost_usd);
  if (key == "instruction_timeout_min") return held(config.instruction_timeout_min);
  // Whatever key is not named above ends here, so a further limit needs its own branch first, or
  // it would be compared with daily_cost_usd.
  return held(config.daily_cost_usd);
}

TEST(ConfigTest, RunLimits) {
  TempDir dir;
  // An empty message marks a row as accepted; only then is limit looked at.
  struct Case {
    json value;
    json limit;           // the limit read when accepted, null for none
    std::string message;  // the refusal with KEY for the key: exact, or a prefix ending in "…"
  };
  const std::string not_whole = "配置值类型错误：KEY 应为整数，实际为 ";
  const std::string below_one = "KEY 取值非法：应为不小于 1 的整数，实际为 ";
  // The range is judged after the conversion, but the message quotes the value as given: 0.5
  // becomes 0 and is refused as "实际为 0.5", and the text "0" keeps its quotes. 9223372036854775807
  // is the largest signed 64-bit value and passes. The 1e300 row compares only a prefix, leaving
  // open how the number is printed.
  const Case whole_cases[] = {
      {nullptr, nullptr, ""},
      {1, 1, ""},
      {" +12 ", 12, ""},
      {2.9, 2, ""},  // a fraction is cut toward zero, as for approve_timeout_min
      {9223372036854775807LL, 9223372036854775807LL, ""},
      {0, nullptr, below_one + "0"},
      {-3, nullptr, below_one + "-3"},
      {0.5, nullptr, below_one + "0.5"},
      {"0", nullptr, below_one + R"("0")"},
      {false, nullptr, below_one + "false"},
      {"2.5", nullptr, not_whole + R"("2.5")"},
      {"ten", nullptr, not_whole + R"("ten")"},
      {json::array({5}), nullptr, not_whole + "[5]"},
      {json::object(), nullptr, not_whole + "{}"},
      {18446744073709551615ull, nullptr, "配置值类型错误：KEY 超出整数范围：18446744073709551615"},
      {1e300, nullptr, "配置值类型错误：KEY 超出整数范围：…"},
  };
  const std::string not_a_number = "配置值类型错误：KEY 应为数字，实际为 ";
  const std::string not_positive = "KEY 取值非法：应为大于 0 的数，实际为 ";
  // Amounts are not cut, so 2.5 stays 2.5, and 0 is refused because a limit has to be above it.
  // 1e300 fits a double; "1e400" does not and is reported as not finite instead of becoming
  // infinity.
  const Case amount_cases[] = {
      {nullptr, nullptr, ""},
      {1, 1, ""},
      {2.5, 2.5, ""},
      {" 0.5 ", 0.5, ""},
      {1e300, 1e300, ""},
      {0, nullptr, not_positive + "0"},
      {0.0, nullptr, not_positive + "0.0"},
      {-0.01, nullptr, not_positive + "-0.01"},
      {"-1", nullptr, not_positive + R"("-1")"},
      {"$5", nullptr, not_a_number + R"("$5")"},
      {json::array(), nullptr, not_a_number + "[]"},
      {json::object({{"usd", 5}}), nullptr, not_a_number + R"({"usd":5})"},
      {"1e400", nullptr, R"(配置值类型错误：KEY 不是有限数："1e400")"},
  };
  // Two keys share each table, which is why the messages carry KEY. The spans only refer to the
  // arrays above, so those have to outlive this list.
  const std::pair<std::string, std::span<const Case>> keys[] = {
      {"max_turns", whole_cases},
      {"instruction_timeout_min", whole_cases},
      {"max_cost_usd", amount_cases},
      {"daily_cost_usd", amount_cases},
  };
  const Config no_limits = Config::from_dict(base(dir.path()));
  for (const auto& [key, cases] : keys) {
    // Without the key there is no limit at all, which is different from a limit of 0.
    EXPECT_EQ(limit_of(no_limits, key), nullptr) << key;
    for (const Case& c : cases) {
      const json data = base(dir.path(), {{key, c.value}});
      std::string expected = c.message;
      // For max_turns, "KEY 取值非法：…实际为 0" becomes "max_turns 取值非法：…实际为 0". Only the first KEY is
      // replaced, so a message may hold just one.
      if (const auto at = expected.find("KEY"); at != std::string::npos)
        expected.replace(at, 3, key);
      const std::string error = error_of(data);
      if (expected.ends_with("…")) {
        EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 3)))
            << data << " gave " << error;
      } else {
        EXPECT_EQ(error, expected) << data;
      }
      // A refused row ends here: parsing it again would throw outside error_of.
      if (expected.empty()) {
        const Config config = Config::from_dict(data);
        EXPECT_EQ(limit_of(config, key), c.limit) << data;
        // Each key sets its own limit and no other.
        for (const auto& [other, ignored] : keys) {
          if (other == key) continue;
          EXPECT_EQ(limit_of(config, other), nullptr) << data << " " << other;
        }
      }
    }
  }
}

TEST(ConfigTest, ApprovalRules) {
  TempDir dir;
  const Config defaults = Config::from_dict(base(dir.path()));
  // With nothing configured, approval is remembered per tool and the three lists are empty.
  EXPECT_EQ(defaults.always_scope, AlwaysScope::tool);
  EXPECT_TRUE(defaults.allow_rules.empty());
  EXPECT_TRUE(defaults.deny_rules.empty());
  EXPECT_TRUE(defaults.revoke_always.empty());

  const Config set = Config::from_dict(
      base(dir.path(), {{"always_scope", "command"},
                        {"allow_rules", {"Bash(ls:*)", "WebFetch(domain:docs.python.org)"}},
                        {"deny_rules", {"Bash(curl:*)"}},
                        {"revoke_always", {"Bash"}}}));
  EXPECT_EQ(set.always_scope, AlwaysScope::command);
  EXPECT_EQ(set.allow_rules,
            (std::vector<std::string>{"Bash(ls:*)", "WebFetch(domain:docs.python.org)"}));
  EXPECT_EQ(set.deny_rules, std::vector<std::string>{"Bash(curl:*)"});
  EXPECT_EQ(set.revoke_always, std::vector<std::string>{"Bash"});
  // null counts as "not set" for a scope and for a list of rules, unlike for model, effort or
  // cli_path, where it turns into text.
  EXPECT_EQ(
      Config::from_dict(base(dir.path(), {{"always_scope", nullptr}, {"deny_rules", nullptr}}))
          .always_scope,
      AlwaysScope::tool);

  // The scope is compared with regard to case, so "Command" is refused. A bad rule is named by its
  // place, counted from 1: in deny_rules the first entry is fine and the message speaks of the
  // second. "Bash,Write" shows that one entry holds one tool name, not a list.
  const std::pair<json, std::string> refused[] = {
      {{{"always_scope", "Command"}},
       "always_scope 取值非法：应为 \"tool\" 或 \"command\"，实际为 \"Command\""},
      {{{"always_scope", 1}}, "always_scope 取值非法：应为 \"tool\" 或 \"command\"，实际为 1"},
      {{{"allow_rules", "Bash(ls:*)"}},
       "配置值类型错误：allow_rules 应为规则文本数组，实际为 \"Bash(ls:*)\""},
      {{{"deny_rules", {"Bash(curl:*)", 5}}},
       "配置值类型错误：deny_rules 第 2 项应为文本，实际为 5"},
      {{{"allow_rules", {""}}}, "allow_rules 第 1 项规则非法（）：规则为空"},
      {{{"deny_rules", {"Bash(curl:*)", "Bash(curl"}}},
       "deny_rules 第 2 项规则非法（Bash(curl）：括号未闭合，或右括号后还有内容"},
      {{{"revoke_always", {"Bash,Write"}}},
       "revoke_always 第 1 项规则非法（Bash,Write）：工具名应以字母开头，只含字母、数字、_ 和 -"},
  };
  for (const auto& [extra, message] : refused)
    EXPECT_EQ(error_of(base(dir.path(), extra)), message) << extra;
}

TEST(ConfigTest, MetricsFile) {
  TempDir dir;
  // The workspace and the collector are siblings, so a path in one is outside the other.
  const std::string workspace = dir.file("ws");
  const std::string collector = dir.file("collector");
  fs::create_directories(workspace);
  fs::create_directories(collector);
  // A path through this link does not look like one in the workspace but leads there, so comparing
  // the text of paths would let it pass.
  fs::create_directory_symlink(workspace, dir.file("ws-link"));
  write_file(workspace + "/status.json", "{}");
  // The reverse trap: the link's own name and directory are harmless, but writing through it would
  // overwrite the workspace's status.json.
  fs::create_symlink(workspace + "/status.json", collector + "/linked.prom");
  fs::create_directories(collector + "/dir.prom");

  EXPECT_EQ(Config::from_dict(base(workspace)).metrics_file, "");
  EXPECT_EQ(Config::from_dict(base(workspace, {{"metrics_file", nullptr}})).metrics_file, "");
  EXPECT_EQ(Config::from_dict(base(workspace, {{"metrics_file", collector + "//zererir.prom"}}))
                .metrics_file,
            collector + "/zererir.prom");
  // Only the whole name is reserved: "status.json.prom" merely begins with that of a protocol file
  // and is accepted.
  EXPECT_EQ(Config::from_dict(base(workspace, {{"metrics_file", collector + "/status.json.prom"}}))
                .metrics_file,
            collector + "/status.json.prom");

  // The messages show the path as configured, not where a link leads, so the operator finds the
  // text in the file. The slash after ".state.json/" is dropped before the name is compared, and
  // so does not get it past the rule.
  const std::pair<json, std::string> refused[] = {
      {workspace + "/metrics.prom",
       "metrics_file 不能位于工作区内：" + workspace + "/metrics.prom"},
      {workspace + "/output.log", "metrics_file 不能位于工作区内：" + workspace + "/output.log"},
      {dir.file("ws-link") + "/m.prom",
       "metrics_file 不能位于工作区内：" + dir.file("ws-link") + "/m.prom"},
      {collector + "/linked.prom",
       "metrics_file 不能是工作区的协议文件：" + collector + "/linked.prom"},
      {dir.file("missing") + "/m.prom", "metrics_file 所在目录不存在：" + dir.file("missing")},
      {collector + "/dir.prom", "metrics_file 是一个目录：" + collector + "/dir.prom"},
      // The names of the workspace's own files, outside it too.
      {collector + "/instructions.md",
       "metrics_file 不能以工作区协议文件的名称命名：instructions.md"},
      {collector + "/output.log", "metrics_file 不能以工作区协议文件的名称命名：output.log"},
      {collector + "/status.json", "metrics_file 不能以工作区协议文件的名称命名：status.json"},
      {collector + "/.state.json/", "metrics_file 不能以工作区协议文件的名称命名：.state.json"},
      {"metrics/m.prom", "metrics_file 必须是绝对路径：metrics/m.prom"},
      {42, "配置值类型错误：metrics_file 应为路径文本，实际为 42"},
      {json::array({"a"}), "配置值类型错误：metrics_file 应为路径文本，实际为 [\"a\"]"},
  };
  for (const auto& [value, message] : refused)
    EXPECT_EQ(error_of(base(workspace, {{"metrics_file", value}})), message) << value;
}

// A NUL in any text is refused by its key, before anything would take the text cut short at
// it; the value is not repeated.
TEST(ConfigTest, TextHoldingNulIsRefused) {
  TempDir dir;
  // The length is needed: from "\0" alone the string would be empty, and the rows below would hold
  // no NUL.
  const std::string nul("\0", 1);
  // The part of the key behind the NUL. It must not show up in a message either, which the search
  // in the loop checks for each row.
  const std::string secret_tail = "cret-0123456789";
  const std::pair<json, std::string> refused[] = {
      {{{"workspace", dir.path() + nul + "x"}}, "workspace 含有 NUL 字符"},
      {{{"endpoint", "http://127.0.0.1:1" + nul + "x"}}, "endpoint 含有 NUL 字符"},
      {{{"model", "m" + nul}}, "model 含有 NUL 字符"},
      {{{"auth_key", "se" + nul + secret_tail}}, "auth_key 含有 NUL 字符"},
      {{{"effort", nul + "high"}}, "effort 含有 NUL 字符"},
      {{{"cli_path", "/usr/bin/claude" + nul + "x"}}, "cli_path 含有 NUL 字符"},
      {{{"metrics_file", dir.path() + "/m" + nul + ".prom"}}, "metrics_file 含有 NUL 字符"},
      // Refused before the program's form is judged, which would show it.
      {{{"notify_command", {"bin" + nul + "/notify"}}}, "notify_command 第 1 项含有 NUL 字符"},
      {{{"allow_rules", {"Bash(ls:*)", "Bash(ls" + nul + ")"}}},
       "allow_rules 第 2 项含有 NUL 字符"},
      {{{"deny_rules", {"WebFetch" + nul}}}, "deny_rules 第 1 项含有 NUL 字符"},
      {{{"revoke_always", {"Bash", "Write", nul}}}, "revoke_always 第 3 项含有 NUL 字符"},
      {{{"always_scope", "tool" + nul}},
       R"(always_scope 取值非法：应为 "tool" 或 "command"，实际为 "tool\u0000")"},
  };
  for (const auto& [extra, message] : refused) {
    const std::string said = error_of(base(dir.path(), extra));
    EXPECT_EQ(said, message) << extra;
    EXPECT_EQ(said.find(secret_tail), std::string::npos) << extra;
  }
}

TEST(ConfigTest, WorkspaceMustBeADirectory) {
  TempDir dir;
  write_file(dir.file("f"), "x");
  // The path exists but is a file, and gets the same message as a missing directory.
  EXPECT_EQ(error_of(base(dir.file("f"))), "工作区目录不存在：" + dir.file("f"));
  std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
  // A link to a directory is accepted and kept as written; it is not resolved to its target.
  EXPECT_EQ(Config::from_dict(base(dir.file("link"))).workspace, dir.file("link"));
}

std::string load_error(const std::string& path) {
  // The counterpart of error_of for files: it also catches refusals that arise before from_dict,
  // when the file is opened or parsed.
  return error_message<ConfigError>([&] { Config::load(path); });
}

TEST(ConfigTest, LoadsFiles) {
  TempDir dir;
  const std::string workspace = dir.file("ws");
  std::filesystem::create_directory(workspace);
  // The object names model twice on purpose, which the parser accepts.
  write_file(dir.file("c.json"), R"({"workspace": ")" + workspace +
                                     R"(", "endpoint": "https://e", "model": "a",
      "model": "b", "debounce_seconds": 0.25})");
  const Config config = Config::load(dir.file("c.json"));
  EXPECT_EQ(config.model, "b");  // the last of duplicate keys counts
  // 0.25 is exact in binary, so plain equality is enough here.
  EXPECT_EQ(config.debounce_seconds, 0.25);
  EXPECT_EQ(config.config_path, dir.file("c.json"));
}

TEST(ConfigTest, RefusedFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("d"));
  struct Case {
    std::string name;
    std::string content;  // not written when empty and the name is "missing"
    std::string message_prefix;
  };
  // Three stages can refuse: a file that is not there (a directory counts as that), content that
  // is not valid JSON, and a valid value that is no object. The byte order mark, the lone byte
  // 0xE9, which is not UTF-8, the word NaN and the overflowing 1e400 all fall in the second. "{}"
  // passes all three and is refused by from_dict for its missing key. "deep" nests 100000 arrays
  // and must end in a plain message, the limit being 512.
  const Case cases[] = {
      {"missing", "", "配置文件不存在：" + dir.file("missing")},
      {"d", "", "配置文件不存在：" + dir.file("d")},
      {"empty", "", "配置文件读取失败（" + dir.file("empty") + "）："},
      {"array", "[1]", "配置文件格式错误：顶层必须是对象（" + dir.file("array") + "）"},
      {"text", "\"x\"", "配置文件格式错误：顶层必须是对象（" + dir.file("text") + "）"},
      {"bom", "\xEF\xBB\xBF{}", "配置文件读取失败（" + dir.file("bom") + "）："},
      {"latin1", "{\"model\": \"\xE9\"}", "配置文件读取失败（" + dir.file("latin1") + "）："},
      {"syntax", "{\"a\": }", "配置文件读取失败（" + dir.file("syntax") + "）："},
      {"nan", "{\"debounce_seconds\": NaN}", "配置文件读取失败（" + dir.file("nan") + "）："},
      {"huge", "{\"debounce_seconds\": 1e400}", "配置文件读取失败（" + dir.file("huge") + "）："},
      {"object", "{}", "配置缺少必填键：workspace"},
      {"deep", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "配置文件读取失败（" + dir.file("deep") + "）：JSON 嵌套超过 512 层"},
  };
  for (const Case& c : cases) {
    // "d" is already a directory and "missing" has to stay absent; the other files are written,
    // also the empty one.
    if (c.name != "missing" && c.name != "d") write_file(dir.file(c.name), c.content);
    const std::string error = load_error(dir.file(c.name));
    // Only the beginning is compared, since the parser's own explanation may follow it.
    EXPECT_TRUE(error.starts_with(c.message_prefix)) << c.name << " gave " << error;
  }
}

TEST(ConfigTest, MessagesShowNormalFormButConfigPathKeepsText) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is saved for the tests that run
  // after this one.
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The file does not exist yet; the same relative path is then tried with a wrong and with a
  // valid content.
  EXPECT_EQ(load_error("./site.json"), "配置文件不存在：site.json");
  write_file("site.json", "[]");
  EXPECT_EQ(load_error("./site.json"), "配置文件格式错误：顶层必须是对象（site.json）");
  write_file("site.json", base(dir.path()).dump());
  // Messages drop the "./", but the field keeps the path as it was passed in.
  EXPECT_EQ(Config::load("./site.json").config_path, "./site.json");
  // Done before dir goes out of scope, so the process is not left standing in a directory that is
  // being removed.
  std::filesystem::current_path(previous);
}

}  // namespace
