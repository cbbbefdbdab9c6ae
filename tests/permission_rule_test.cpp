// Permission rules: which texts are rules, how the daemon matches a tool use against one (each
// case as the engine was seen to decide it, or unsure where the daemon cannot tell), what an
// "always" keeps, and which entries the engine is handed.
#include "rules/permission_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zererir;

namespace {

using nlohmann::ordered_json;

constexpr RuleMatch YES = RuleMatch::yes;
constexpr RuleMatch NO = RuleMatch::no;
constexpr RuleMatch UNSURE = RuleMatch::unsure;

ordered_json bash(const std::string& command) { return {{"command", command}}; }
ordered_json fetch(const std::string& url) { return {{"url", url}, {"prompt", "p"}}; }

TEST(PermissionRuleTest, ParsesRulesAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::string tool;  // empty: not a rule
    std::optional<std::string> specifier;
  };
  const Case rules[] = {
      {"Bash", "Bash", std::nullopt},
      {"Bash(npm test:*)", "Bash", "npm test:*"},
      {"WebFetch(domain:docs.python.org)", "WebFetch", "domain:docs.python.org"},
      {"mcp__git-hub__create_issue", "mcp__git-hub__create_issue", std::nullopt},
      {"Bash(git commit -m \"a, b\")", "Bash", "git commit -m \"a, b\""},
  };
  for (const Case& c : rules) {
    const ParsedRule parsed = parse_rule(c.text);
    ASSERT_TRUE(parsed.rule) << c.text << ": " << parsed.problem;
    EXPECT_EQ(parsed.rule->tool, c.tool) << c.text;
    EXPECT_EQ(parsed.rule->specifier, c.specifier) << c.text;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"", "规则为空"},
      {"(ls)", "工具名应以字母开头，只含字母、数字、_ 和 -"},
      {"1Bash", "工具名应以字母开头，只含字母、数字、_ 和 -"},
      {"Bash,Write", "工具名应以字母开头，只含字母、数字、_ 和 -"},
      {" Bash", "工具名应以字母开头，只含字母、数字、_ 和 -"},
      {"Bash(ls", "括号未闭合，或右括号后还有内容"},
      {"Bash(ls),Write", "括号未闭合，或右括号后还有内容"},
      {"Bash()", "括号内为空"},
      {"Bash(echo (x))", "括号内不能再有括号"},
      {"Bash(ls)x)", "括号内不能再有括号"},
      {"Bash(ls\nrm -rf x)", "含有换行等控制字符"},
  };
  for (const auto& [text, problem] : refused) {
    const ParsedRule parsed = parse_rule(text);
    EXPECT_FALSE(parsed.rule) << text;
    EXPECT_EQ(parsed.problem, problem) << text;
  }
}

// Each case as the engine decided it where it was tried (2.1.347 and 2.1.239), else what the
// daemon can say with certainty.
TEST(PermissionRuleTest, MatchesCommandsAndHostsAsTheEngineDoes) {
  struct Case {
    std::string rule;
    std::string tool;
    ordered_json input;
    RuleMatch expected;
  };
  const Case cases[] = {
      // Bare names cover every use of that tool only.
      {"Bash", "Bash", bash("rm -rf x"), YES},
      {"Bash", "Write", {{"file_path", "a"}}, NO},
      {"Read", "Bash", bash("ls"), NO},
      // Exact commands: as written, blanks not folded, quotes kept.
      {"Bash(touch a.txt)", "Bash", bash("touch a.txt"), YES},
      {"Bash(touch a.txt)", "Bash", bash("touch b.txt"), NO},
      {"Bash(touch  w.txt)", "Bash", bash("touch w.txt"), NO},
      {"Bash(touch \"a b.txt\")", "Bash", bash("touch \"a b.txt\""), YES},
      {"Bash(FOO=1 touch v.txt)", "Bash", bash("FOO=1 touch v.txt"), YES},
      // The engine matched nothing with an exact rule holding a redirection or a pipe, and
      // reads "*" as a wildcard.
      {"Bash(echo a > x.txt)", "Bash", bash("echo a > x.txt"), UNSURE},
      {"Bash(touch c3.txt | cat)", "Bash", bash("touch c3.txt | cat"), UNSURE},
      {"Bash(touch *.md)", "Bash", bash("touch g.md"), UNSURE},
      // A compound command holding the allowed one: every part must be allowed, which the
      // daemon does not work out.
      {"Bash(touch a.txt)", "Bash", bash("touch a.txt && touch a.txt"), UNSURE},
      {"Bash(rm -rf x)", "Bash", bash("echo hi && echo ho"), NO},
      // Prefixes: the prefix alone or followed by a blank, in one plain command.
      {"Bash(npm test:*)", "Bash", bash("npm test"), YES},
      {"Bash(npm test:*)", "Bash", bash("npm test -- --grep=x"), YES},
      {"Bash(ls:*)", "Bash", bash("ls -la"), YES},
      {"Bash(touch:*)", "Bash", bash("touchx y.txt"), NO},
      {"Bash(npm test:*)", "Bash", bash("npm run build"), NO},
      {"Bash(npm test:*)", "Bash", bash("npm test && touch pwned"), UNSURE},
      {"Bash(npm test:*)", "Bash", bash("npm test; touch pwned"), UNSURE},
      {"Bash(npm test:*)", "Bash", bash("npm test | sh"), UNSURE},
      {"Bash(npm test:*)", "Bash", bash("npm test\ntouch pwned"), UNSURE},
      {"Bash(npm test:*)", "Bash", bash("npm test > out.txt"), UNSURE},
      {"Bash(touch:*)", "Bash", bash("touch $HOME/q.txt"), UNSURE},
      {"Bash(touch:*)", "Bash", bash("touch $(echo p).txt"), UNSURE},
      {"Bash(touch:*)", "Bash", bash("touch `echo q`.txt"), UNSURE},
      {"Bash(touch:*)", "Bash", bash("FOO=1 touch v.txt"), UNSURE},
      {"Bash(touch:*)", "Bash", bash(" touch lead.txt"), UNSURE},
      {"Bash(touch:*)", "Bash", bash("touch \"a;b\""), UNSURE},
      // A command that cannot run the prefix at all.
      {"Bash(curl:*)", "Bash", bash("echo a > b.txt && ls"), NO},
      {"Bash(curl:*)", "Bash", bash("ls && curl x"), UNSURE},
      {"Bash(curl:*)", "Bash", bash("c\"ur\"l x"), UNSURE},
      {"Bash(npm run *)", "Bash", bash("npm run build"), UNSURE},
      {"Bash(ls:*)", "Bash", {{"description", "no command"}}, UNSURE},
      // Hosts: the host exactly, in any case, with any port; a subdomain may be covered.
      {"WebFetch(domain:127.0.0.1)", "WebFetch", fetch("http://127.0.0.1:9/a"), YES},
      {"WebFetch(domain:127.0.0.1)", "WebFetch", fetch("http://localhost:9/a"), NO},
      {"WebFetch(domain:docs.python.org)", "WebFetch", fetch("HTTPS://Docs.Python.org/3/"), YES},
      {"WebFetch(domain:python.org)", "WebFetch", fetch("https://docs.python.org/"), UNSURE},
      {"WebFetch(domain:python.org)", "WebFetch", fetch("https://python.org.evil.com/"), NO},
      {"WebFetch(domain:a.com)", "WebFetch", fetch("https://a.com@b.com/"), UNSURE},
      {"WebFetch(domain:a.com)", "WebFetch", fetch("https://a.com\\@b.com/"), UNSURE},
      {"WebFetch(domain:127.0.0.1)", "WebFetch", fetch("http://2130706433/"), UNSURE},
      {"WebFetch(domain:*.python.org)", "WebFetch", fetch("https://docs.python.org/"), UNSURE},
      {"WebFetch(https://a.com/*)", "WebFetch", fetch("https://a.com/x"), UNSURE},
      // Forms the daemon does not match itself.
      {"Write(src/**)", "Write", {{"file_path", "src/a.txt"}}, UNSURE},
      {"mcp__github", "mcp__github__create_issue", ordered_json::object(), UNSURE},
  };
  for (const Case& c : cases) {
    const ParsedRule parsed = parse_rule(c.rule);
    ASSERT_TRUE(parsed.rule) << c.rule;
    EXPECT_EQ(match_rule(*parsed.rule, c.tool, c.input), c.expected)
        << c.rule << " / " << c.tool << " " << c.input.dump();
  }
}

TEST(PermissionRuleTest, FirstMatchPrefersACertainEntry) {
  const std::vector<std::string> entries = {"Bash(curl:*)", "Bash(rm -rf x)", "Bash"};
  const EntryMatch found = first_match(entries, "Bash", bash("ls && curl x"));
  EXPECT_EQ(found.match, YES);
  EXPECT_EQ(found.entry, "Bash");
  const EntryMatch unsure = first_match({"Bash(curl:*)", "Read"}, "Bash", bash("ls && curl x"));
  EXPECT_EQ(unsure.match, UNSURE);
  EXPECT_EQ(unsure.entry, "Bash(curl:*)");
  EXPECT_EQ(first_match({"Read"}, "Bash", bash("ls")).match, NO);
  // An entry an older list may hold that is no rule covers its own name only.
  EXPECT_EQ(first_match({"odd name"}, "odd name", {}).match, YES);
}

TEST(PermissionRuleTest, AlwaysKeepsWhatARuleHoldsExactly) {
  struct Case {
    std::string tool;
    ordered_json input;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"Bash", bash("touch a.txt"), "Bash(touch a.txt)"},
      {"Bash", bash("git commit -m \"fix, again\""), "Bash(git commit -m \"fix, again\")"},
      {"Bash", bash("echo a > x.txt"), std::nullopt},
      {"Bash", bash("npm test && rm -rf x"), std::nullopt},
      {"Bash", bash("touch a.txt; touch b.txt"), std::nullopt},
      {"Bash", bash("ls | sh"), std::nullopt},
      {"Bash", bash("echo (x)"), std::nullopt},
      {"Bash", bash("touch a\ntouch b"), std::nullopt},
      {"Bash", bash("rm *"), std::nullopt},
      {"Bash", bash("touch x:*"), std::nullopt},
      {"Bash", bash("touch $HOME/a"), std::nullopt},
      {"Bash", bash(" touch a"), std::nullopt},
      {"Bash", ordered_json::object(), std::nullopt},
      {"WebFetch", fetch("https://Docs.Python.org:443/3/"), "WebFetch(domain:docs.python.org)"},
      {"WebFetch", fetch("https://user@evil.com/"), std::nullopt},
      {"WebFetch", fetch("file:///etc/passwd"), std::nullopt},
      {"WebFetch", fetch("http://[::1]/"), std::nullopt},
      {"Write", {{"file_path", "a.txt"}}, "Write"},
      {"mcp__s__t", ordered_json::object(), "mcp__s__t"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scoped_rule(c.tool, c.input), c.kept) << c.tool << " " << c.input.dump();
}

TEST(PermissionRuleTest, ReadsHostsOnlyWhenCertain) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://example.com", "example.com"},  {"http://EXAMPLE.com:8080/path?q#f", "example.com"},
      {"http://10.0.0.1/", "10.0.0.1"},        {"http://010.0.0.1/", std::nullopt},
      {"http://0x7f.0.0.1/", std::nullopt},    {"http://example.com./", std::nullopt},
      {"http://exa%6dple.com/", std::nullopt}, {"http://example.com:/", std::nullopt},
      {"http://example.com:x/", std::nullopt}, {"http:///a", std::nullopt},
      {" http://example.com/", std::nullopt},  {"ftp://example.com/", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(PermissionRuleTest, HandsTheEngineNoWritingToolAndNoBrokenEntry) {
  EXPECT_EQ(handed_allowed_rules(
                {"Read", "Bash(touch a.txt)", "Write", "Edit(src/**)", "x,Write", "Bash(ls:*)"},
                {"Bash(ls:*)", "WebFetch(domain:a.com)", "NotebookEdit"}),
            (std::vector<std::string>{"Read", "Bash(touch a.txt)", "Bash(ls:*)",
                                      "WebFetch(domain:a.com)"}));
}

}  // namespace
