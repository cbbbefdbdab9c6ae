// `zererir --check` run as a program against a local endpoint, a temporary workspace and a
// temporary HOME.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "engine/engine_version.h"
#include "local_http_server.h"
#include "test_support.h"

using namespace zererir;

namespace {

// Written as auth_key by config_file; the healthy run then searches the report for this text, so
// it must be one that cannot turn up there by chance.
constexpr const char* SECRET = "sk-check-secret-4711";

// Every entry of a directory with its content (directories as "<dir>"), to show nothing changed.
std::map<std::string, std::string> snapshot(const std::string& directory) {
  // The map is sorted by name, so two snapshots compare equal whatever order the directory is
  // listed in.
  std::map<std::string, std::string> entries;
  for (const std::string& name : list_directory(directory)) {
    // Zeroed first, so a failed lstat leaves mode 0 and not stack garbage. lstat does not follow a
    // symbolic link, so the mode recorded is the link's own.
    struct stat info {};
    ::lstat((directory + "/" + name).c_str(), &info);
    // One level only: a change inside a subdirectory does not show, while adding, removing or
    // replacing the subdirectory does.
    entries[name] = S_ISDIR(info.st_mode) ? "<dir>" : read_file(directory + "/" + name);
    // The mode is appended in decimal, file type included: a regular file with 0644 is 0100644, so
    // " mode 33188". A chmod alone therefore makes two snapshots differ.
    entries[name] += " mode " + std::to_string(info.st_mode);
  }
  return entries;
}

// A test sets the scene, writes the configuration with config_file, runs it with run_check and
// compares the output with report(healthy_items()), in which it replaces the lines it expects to
// differ. The members are read at the moment of each call, so _endpoint has to be changed before
// config_file and healthy_items, and _path before run_check.
class CliCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // Answers a GET for whatever path the check asks. The 401 is deliberate: an endpoint that
    // refuses the request is still reachable, and the report must count it as passed.
    _http.server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      if (request.has_header("Authorization") || request.has_header("x-api-key"))
        _credential_seen = true;
      response.status = 401;
      response.set_content("{\"error\": \"unauthorized\"}", "application/json");
    });
    _http.start();
    _endpoint = _http.url();
    // The engine an empty cli_path stands for: `claude` on PATH, here the fake engine.
    ::symlink(FAKE_ENGINE_EXE, _engines.file("claude").c_str());
    // The fake engine's directory comes first because a PATH search takes the first match; a
    // `claude` installed on the machine would otherwise be run.
    _path = _engines.path() + ":" + std::getenv("PATH");
  }

  // Writes the configuration outside the workspace, with the members `more` (",\"key\": ...")
  // when given; returns its path.
  std::string config_file(const std::string& cli_path = "", const std::string& more = "") {
    // The same file for each call within a test: a second configuration overwrites the first, so
    // run the check on one before writing the next.
    const std::string path = _config_directory.file("config.json");
    // The values are pasted in without JSON escaping, so a quote or backslash in cli_path would
    // break the file. `more` lands right after the cli_path member, which is why it has to begin
    // with a comma.
    write_file(path, "{\"workspace\": \"" + _workspace.path() + "\", \"endpoint\": \"" + _endpoint +
                         "\", \"model\": \"m\", \"auth_key\": \"" + SECRET +
                         "\", \"cli_path\": \"" + cli_path + "\"" + more + "}\n");
    ::chmod(path.c_str(), 0600);  // it holds auth_key: others may not read it
    return path;
  }

  // Runs the check; `prefix` goes before the program (a helper that starts it).
  ProcessResult run_check(const std::string& config, const std::vector<std::string>& prefix = {}) {
    // The first element of the joined list becomes the program and the rest its arguments. Without
    // a prefix that is ZERERIR_EXE with --config, the path and --check; with the setpriv prefix it
    // is setpriv, and ZERERIR_EXE moves behind its "--".
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {ZERERIR_EXE, "--config", config, "--check"});
    const std::string program = args.front();
    args.erase(args.begin());
    // HOME decides where the session directory is made, so the user's real one stays untouched.
    // The proxy variables, in both spellings, keep a proxy set on the machine from taking the
    // requests to 127.0.0.1.
    return run_program(
        program, args,
        {"HOME=" + _home.path(), "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1", "PATH=" + _path});
  }

  // The ten lines of a healthy run, to be adjusted per case.
  std::vector<std::string> healthy_items() const {
    // Machine and glibc are asked for in the test process, so the expected lines follow the host
    // that runs the test.
    utsname name{};
    ::uname(&name);
    // Tests replace lines by index, so the order is part of the contract: 3 to 6 are the protocol
    // files, 7 the engine, 8 the endpoint and 9 the session directory. A new item shifts these
    // indices, the line numbers in the tests and the count in the summaries.
    return {
        std::string("[OK] 架构：") + name.machine,
        std::string("[OK] glibc：") + ::gnu_get_libc_version() + "（要求 ≥ 2.28）",
        "[OK] 工作区存在且可写：" + _workspace.path(),
        "[OK] 协议文件可创建：instructions.md",
        "[OK] 协议文件可创建：output.log",
        "[OK] 协议文件可创建：status.json",
        "[OK] 协议文件可创建：.state.json",
        "[OK] cli_path 未配置：将使用 PATH 中的 " + _engines.file("claude"),
        "[OK] 端点连通：" + _endpoint + "（HTTP 401，服务有响应）",
        "[OK] 会话目录可写：" + _home.path() + "/.claude",
    };
  }

  // Puts a heading and a blank line before the items, a blank line and the summary after them. Ten
  // items thus give 14 lines, and item i stands at lines[i + 2].
  static std::vector<std::string> report(const std::string& config,
                                         const std::vector<std::string>& items,
                                         const std::string& summary) {
    std::vector<std::string> lines = {"zererir 1.0.0 部署自检（配置：" + config + "）", ""};
    lines.insert(lines.end(), items.begin(), items.end());
    lines.insert(lines.end(), {"", summary});
    return lines;
  }

  LocalHttpServer _http;
  std::string _endpoint;
  TempDir _engines;
  // The PATH of the checked program. A test that assigns it replaces the whole search path, not
  // just the fake engine's part.
  std::string _path;
  // Set by the server's handler while the test waits for the program, hence atomic.
  std::atomic<bool> _credential_seen = false;
  TempDir _workspace;
  // Kept apart from the workspace, so the .claude directory made here cannot disturb the tests
  // that expect the workspace unchanged.
  TempDir _home;
  TempDir _config_directory;
};

TEST_F(CliCheckTest, HealthyDeploymentPassesEveryItem) {
  const std::string config = config_file();
  // The child inherits this mask. A directory made with plain 0777 would come out as 0755 under
  // it, so the 0700 expected below shows that the program sets the mode itself. The old mask is
  // restored right after the run because it belongs to the whole test process.
  const mode_t umask_before = ::umask(022);  // the usual one, which lets others read
  const ProcessResult result = run_check(config);
  ::umask(umask_before);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(lines_of(result.out), report(config, healthy_items(), "自检完成：全部 10 项通过"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find(SECRET), std::string::npos);
  // The endpoint probe must go out without the key, in either header the handler looks for.
  EXPECT_FALSE(_credential_seen);
  // The session directory is created and kept; the probe file is gone.
  EXPECT_EQ(list_directory(_home.path()), std::vector<std::string>{".claude"});
  EXPECT_TRUE(list_directory(_home.file(".claude")).empty());
  EXPECT_TRUE(list_directory(_workspace.path()).empty());
  // It holds the engine's conversations: the owner's alone, whatever the umask.
  struct stat info {};
  // ASSERT, because the next line reads what stat filled in.
  ASSERT_EQ(::stat(_home.file(".claude").c_str(), &info), 0);
  // The mask strips the file type: 040700 & 07777 is 0700. Setuid, setgid and sticky bits stay in
  // the comparison and must be clear.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Approval rules change nothing in the report; a malformed one is a configuration error.
TEST_F(CliCheckTest, ApprovalRulesAddNothingUnlessOneIsMalformed) {
  const std::string rules =
      config_file("",
                  ", \"always_scope\": \"command\", \"allow_rules\": [\"Bash(ls:*)\"], "
                  "\"deny_rules\": [\"Bash(curl:*)\"], \"revoke_always\": [\"Bash\"]");
  const ProcessResult result = run_check(rules);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(lines_of(result.out), report(rules, healthy_items(), "自检完成：全部 10 项通过"));

  // Written only after the first run has ended, since it takes the place of the same config.json.
  const std::string malformed = config_file("", ", \"deny_rules\": [\"Bash(curl\"]");
  const ProcessResult refused = run_check(malformed);
  // Status 2 is a configuration that was refused, status 1 a check that ran and found a failure.
  // The empty output shows that the refusal comes before the report's heading.
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "配置错误：deny_rules 第 1 项规则非法（Bash(curl）：括号未闭合，或右括号后还有内容\n");
}

TEST_F(CliCheckTest, UnreachableEndpointFailsOnlyItsItem) {
  // Nothing listens on this port, so the connection is refused at once. It must be set before
  // config_file writes the endpoint and healthy_items quotes it.
  _endpoint = "http://127.0.0.1:" + std::to_string(unused_local_port());
  const std::string config = config_file();
  const ProcessResult result = run_check(config);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  const std::vector<std::string> lines = lines_of(result.out);
  // Guards lines[10]: a failed item still gets its line, so the count stays at 2 + 10 + 2.
  ASSERT_EQ(lines.size(), 14u) << result.out;
  std::vector<std::string> expected = healthy_items();
  // The dots of the address are escaped, or each would match any character. The text after the
  // error's name is left open, as its wording comes from curl.
  const std::regex failed_probe("\\[FAIL\\] 端点连通：" +
                                std::regex_replace(_endpoint, std::regex("\\."), "\\.") +
                                "（CURLE_COULDNT_CONNECT: .+）");
  EXPECT_TRUE(std::regex_match(lines[10], failed_probe)) << lines[10];
  // The line already matched the pattern, so it is copied into the expectation; the comparison
  // below then holds the other 13 lines to their exact text.
  expected[8] = lines[10];
  EXPECT_EQ(lines, report(config, expected, "自检完成：10 项中 1 项失败"));
}

TEST_F(CliCheckTest, ExistingFilesAreJudgedButNotTouched) {
  write_file(_workspace.file("instructions.md"), "# 指令\n做点什么\n---\n");
  write_file(_workspace.file("output.log"), "[2024-01-01 00:00:00] [系统] 启动\n");
  ::mkdir(_workspace.file("notes").c_str(), 0755);
  const auto before = snapshot(_workspace.path());

  const std::string config = config_file();
  const ProcessResult result = run_check(config);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  std::vector<std::string> expected = healthy_items();
  // A file that exists is reported as writable, one that does not as creatable; status.json and
  // .state.json are absent here and keep the healthy wording.
  expected[3] = "[OK] 协议文件可写：instructions.md";
  expected[4] = "[OK] 协议文件可写：output.log";
  EXPECT_EQ(lines_of(result.out), report(config, expected, "自检完成：全部 10 项通过"));
  // Equal names, contents and modes: no probe file stays behind, and the existing files are
  // neither emptied nor appended to.
  EXPECT_EQ(snapshot(_workspace.path()), before);
}

TEST_F(CliCheckTest, EngineExecutableMustBeAnExecutableRegularFile) {
  const TempDir tools;
  write_file(tools.file("engine"), "#!/bin/sh\necho '2.1.347 (Claude Code)'\n");
  ::chmod(tools.file("engine").c_str(), 0755);
  write_file(tools.file("plain"), "text\n");
  ::chmod(tools.file("plain").c_str(), 0644);
  struct Case {
    std::string cli_path;
    std::string shown;
    bool ok;
  };
  // The first path is shown in normal form, without "//./". The directory is there because it
  // carries execute bits too: looking at permission alone would let it pass. The plain file has no
  // execute bit, which stops even root.
  const Case cases[] = {
      {tools.path() + "//./engine", tools.file("engine"), true},
      {tools.file("plain"), tools.file("plain"), false},
      {tools.path(), tools.path(), false},
      {tools.file("missing"), tools.file("missing"), false},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_check(config_file(c.cli_path));
    EXPECT_EQ(result.exit_status, c.ok ? 0 : 1) << c.cli_path;
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 14u) << result.out;
    EXPECT_EQ(lines[9], (c.ok ? "[OK] " : "[FAIL] ") + std::string("引擎 CLI 可执行：") + c.shown)
        << c.cli_path;
  }
}

// The engine must answer --version with a version the daemon accepts.
TEST_F(CliCheckTest, EngineVersionMustBeReadableAndSupported) {
  const TempDir tools;
  // Taken from the program's own constant, so the boundary case follows when the minimum is
  // raised: a version equal to it still passes.
  const std::string minimum(engine::MINIMUM_ENGINE_VERSION);
  struct Case {
    const char* name;
    std::string script;  // the engine's body; empty: the fake engine itself
    std::string detail;  // after the item's text; empty: the item passes
  };
  // "{}" stands for the engine as configured and "{PATH}" for the search path, neither known
  // before the test runs. The failing engine writes to standard error and exits with 2, and both
  // must reach the message.
  const Case cases[] = {
      {"pinned", "", ""},
      {"newer", "echo '3.0.0 (Claude Code)'", ""},
      {"minimum", "echo '" + minimum + " (Claude Code)'", ""},
      {"older", "echo '2.1.1 (Claude Code)'", "（版本 2.1.1 低于最低支持版本 " + minimum + "）"},
      {"unreadable", "echo 'Claude Code'", "（无法识别版本：Claude Code）"},
      {"failing", "echo 'no such option' >&2; exit 2",
       "（无法取得版本：{} --version failed with exit status 2: no such option）"},
      // A bare name is looked up on PATH, as the daemon does.
      {"claude", "", ""},
      {"claude-missing", "", "（PATH 中未找到：{PATH}）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string engine = FAKE_ENGINE_EXE;
    // Names beginning with "claude" are configured bare: "claude" finds the link made in SetUp,
    // "claude-missing" finds nothing. The other cases take a script in tools, or the fake engine
    // by its path.
    if (std::string(c.name).starts_with("claude")) {
      engine = c.name;
    } else if (!c.script.empty()) {
      engine = tools.file(c.name);
      write_file(engine, "#!/bin/sh\n" + c.script + "\n");
      ::chmod(engine.c_str(), 0755);
    }
    const ProcessResult result = run_check(config_file(engine));
    EXPECT_EQ(result.exit_status, c.detail.empty() ? 0 : 1) << result.out;
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 14u) << result.out;
    std::string detail = c.detail;
    // For "failing" this turns "{} --version failed" into the script's full path followed by "
    // --version failed". "{PATH}" does not contain "{}", so the two replacements cannot meet.
    if (const std::size_t slot = detail.find("{}"); slot != std::string::npos)
      detail.replace(slot, 2, engine);
    if (const std::size_t slot = detail.find("{PATH}"); slot != std::string::npos)
      detail.replace(slot, 6, _path);
    EXPECT_EQ(lines[9], (c.detail.empty() ? "[OK] " : "[FAIL] ") +
                            std::string("引擎 CLI 可执行：") + engine + detail);
  }
}

TEST_F(CliCheckTest, EmptyCliPathWithoutClaudeOnPathFails) {
  const TempDir empty;
  // Replaces the inherited PATH as well, so a `claude` installed on the machine cannot be found.
  _path = empty.path();
  const std::string config = config_file();
  const ProcessResult result = run_check(config);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  std::vector<std::string> expected = healthy_items();
  expected[7] = "[FAIL] cli_path 未配置，PATH 中也未找到 claude（PATH：" + empty.path() + "）";
  EXPECT_EQ(lines_of(result.out), report(config, expected, "自检完成：10 项中 1 项失败"));
}

TEST_F(CliCheckTest, SessionDirectoryThatIsAFileFails) {
  // A file in the directory's place fails for root as well, so this case needs no dropped
  // privileges.
  write_file(_home.file(".claude"), "not a directory\n");
  const std::string config = config_file();
  const ProcessResult result = run_check(config);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  std::vector<std::string> expected = healthy_items();
  expected[9] =
      "[FAIL] 会话目录不可写：" + _home.file(".claude") + "（" + std::strerror(ENOTDIR) + "）";
  EXPECT_EQ(lines_of(result.out), report(config, expected, "自检完成：10 项中 1 项失败"));
  // The check must not clear the obstacle away to make its directory.
  EXPECT_EQ(read_file(_home.file(".claude")), "not a directory\n");
}

// Root passes every permission check, so as root the check runs under setpriv without any
// capability (a root process without CAP_DAC_OVERRIDE is held to the permission bits).
// Nothing when no such helper works here.
std::optional<std::vector<std::string>> permission_respecting_prefix(
    const std::string& read_only_file) {
  // An empty prefix means "start the program directly" and differs from nullopt, on which the
  // caller skips its test.
  if (::geteuid() != 0) return std::vector<std::string>{};
  const std::string setpriv = "/usr/bin/setpriv";
  if (::access(setpriv.c_str(), X_OK) != 0) return std::nullopt;
  // The closing "--" ends setpriv's own options, so the --config and --check that follow reach the
  // checked program.
  const std::vector<std::string> prefix = {setpriv, "--inh-caps=-all", "--ambient-caps=-all",
                                           "--bounding-set=-all", "--"};
  // The first element of prefix is the program itself and is passed separately, so the arguments
  // start at the second.
  const auto run = [&](const std::vector<std::string>& command) {
    std::vector<std::string> args(prefix.begin() + 1, prefix.end());
    args.insert(args.end(), command.begin(), command.end());
    return run_program(setpriv, args).exit_status;
  };
  // The first probe shows that setpriv can start a program with these options here. The second
  // must end with exactly 1, "not writable": 0 would mean that root's override still works, and a
  // higher status that test itself failed.
  if (run({"/bin/true"}) != 0 || run({"/usr/bin/test", "-w", read_only_file}) != 1)
    return std::nullopt;
  return prefix;
}

TEST_F(CliCheckTest, ReadOnlyStatusFileFailsItsItem) {
  write_file(_workspace.file("status.json"), "{}\n");
  ::chmod(_workspace.file("status.json").c_str(), 0444);
  // The file has to be read-only by now, because the helper tries its permissions on this very
  // file.
  const auto prefix = permission_respecting_prefix(_workspace.file("status.json"));
  if (!prefix) GTEST_SKIP() << "running as root without a way to drop capabilities";
  const auto before = snapshot(_workspace.path());

  const std::string config = config_file();
  const ProcessResult result = run_check(config, *prefix);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  std::vector<std::string> expected = healthy_items();
  // The file exists, so its item has the "writable" wording and not the "creatable" one of the
  // healthy run.
  expected[5] = "[FAIL] 协议文件可写：status.json";
  EXPECT_EQ(lines_of(result.out), report(config, expected, "自检完成：10 项中 1 项失败"));
  EXPECT_EQ(snapshot(_workspace.path()), before);
}

}  // namespace
