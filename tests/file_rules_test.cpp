// The rules of the file-writing tools, tried as an agent would get past them: paths through
// links (dangling ones too), "..", hard links, /proc's process links and "~".
#include "rules/file_rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

using namespace zererir;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json write_to(const std::string& path) { return {{"file_path", path}, {"content", "x"}}; }

class FileRulesTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();  // TMPDIR may be a link
  std::string workspace = root + "/ws";
  std::string home = root + "/home";

  void SetUp() override {
    fs::create_directories(workspace + "/src");
    fs::create_directories(workspace + "/.git/hooks");
    fs::create_directories(home + "/.claude");
    write_file(home + "/.profile", "# profile\n");
    write_file(workspace + "/src/a.c", "int a;\n");
    fs::create_symlink(home + "/.bashrc", workspace + "/src/dangling");  // target not there yet
    fs::create_symlink(home, workspace + "/src/home");
    fs::create_hard_link(home + "/.profile", workspace + "/src/profile");
    fs::create_directory_symlink(workspace + "/.git", workspace + "/git-link");
  }
};

TEST_F(FileRulesTest, PathRulesAllowOnlyWhatTheyNameInsideTheWorkspace) {
  struct Case {
    std::string rule;
    std::string target;
    RuleMatch expected;
  };
  const std::string src = "/" + workspace + "/src";  // "//ABS" form: two slashes
  const Case cases[] = {
      {src + "/**", "src/a.c", RuleMatch::yes},
      {src + "/**", workspace + "/src/new/b.c", RuleMatch::yes},
      {src + "/a.c", "src/a.c", RuleMatch::yes},
      {src + "/a.c", "src/./x/../a.c", RuleMatch::yes},
      {src + "/a.c", "src/b.c", RuleMatch::no},
      {src + "/**", "README.md", RuleMatch::no},
      {src + "/**", "src/../README.md", RuleMatch::no},
      // Named by the rule as written, but leading out of the workspace or elsewhere.
      {src + "/**", "src/dangling", RuleMatch::unsure},
      {src + "/**", "src/home/.zshrc", RuleMatch::unsure},
      {"/" + home + "/**", home + "/notes.txt", RuleMatch::unsure},
      {"/" + root + "/**", root + "/other-workspace/x", RuleMatch::unsure},
      // Forms the daemon does not read.
      {"src/**", "src/a.c", RuleMatch::unsure},
      {"~/src/**", "src/a.c", RuleMatch::unsure},
      {src + "/*.c", "src/a.c", RuleMatch::unsure},
      {src + "/**", "~/src/a.c", RuleMatch::unsure},
      {src + "/**", "/proc/self/cwd/src/a.c", RuleMatch::no},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_rule_allows(c.rule, workspace, write_to(c.target)), c.expected)
        << c.rule << " " << c.target;
  EXPECT_EQ(path_rule_allows("/" + root + "/**", workspace, write_to("/proc/self/cwd/a")),
            RuleMatch::no);
}

TEST_F(FileRulesTest, AnAlwaysKeepsOneFileOfTheWorkspace) {
  EXPECT_EQ(file_rule("Write", workspace, write_to("src/a.c")),
            "Write(/" + workspace + "/src/a.c)");
  EXPECT_EQ(file_rule("Edit", workspace, write_to(workspace + "/new.txt")),
            "Edit(/" + workspace + "/new.txt)");
  const json kept_not = {{"file_path", "src/dangling"}};  // leads out of the workspace
  for (const json& input :
       {write_to("/tmp/outside.txt"), kept_not, write_to("src/*.c"), write_to("a[1].txt"),
        write_to("~/x"), write_to("/proc/self/cwd/a.txt"), write_to("."), json::object()})
    EXPECT_EQ(file_rule("Write", workspace, input), std::nullopt) << input.dump();
  // The kept rule allows that file and nothing else.
  const std::string kept = *file_rule("Write", workspace, write_to("src/a.c"));
  const std::string specifier = kept.substr(6, kept.size() - 7);
  EXPECT_EQ(path_rule_allows(specifier, workspace, write_to("src/a.c")), RuleMatch::yes);
  EXPECT_EQ(path_rule_allows(specifier, workspace, write_to("src/a.cc")), RuleMatch::no);
}

TEST_F(FileRulesTest, WritesThatRunCodeLaterNeedAPerson) {
  const std::string needs[] = {
      home + "/.bashrc",
      home + "/.zprofile",
      home + "/.claude/settings.json",
      home + "/.claude/settings.local.json",
      ".claude/settings.json",
      ".claude/commands/x.md",
      ".git/config",
      ".git/hooks/pre-commit",
      ".git/hooks",
      "src/../.git/config",
      "git-link/config",    // a link to .git
      "src/dangling",       // creates ~/.bashrc
      "src/home/.profile",  // through a linked directory
      "src/profile",        // a hard link of ~/.profile
      "~/.bashrc",          // cannot be told from here
      "/proc/self/cwd/.git/config",
      std::string("a\0b", 3),
  };
  for (const std::string& path : needs)
    EXPECT_TRUE(write_needs_person(workspace, home, write_to(path))) << path;
  const std::string free[] = {"src/a.c",          "notes.txt",  home + "/.claude/projects.json",
                              ".git/description", ".gitconfig", "src/.bashrc"};
  for (const std::string& path : free)
    EXPECT_FALSE(write_needs_person(workspace, home, write_to(path))) << path;
  EXPECT_FALSE(write_needs_person(workspace, home, json::object()));
  // Without a home the workspace's paths are still guarded.
  EXPECT_TRUE(write_needs_person(workspace, "", write_to(".git/config")));
}

}  // namespace
