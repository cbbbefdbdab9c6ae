// The built executable: its command line, configuration errors and the daemon's stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "daemon_workspace.h"
#include "test_support.h"

using namespace zererir;

namespace {

// Opens both the help on standard output and the refusals on standard error, so the tests compare
// only this beginning.
const std::string USAGE_LINE = "用法：zererir";

ProcessResult zererir(const std::vector<std::string>& args) {
  return run_program(ZERERIR_EXE, args);
}

TEST(CliTest, VersionAndHelpNeedNoConfiguration) {
  // --version wins over what stands before it: the named configuration does not exist and --bogus
  // is unknown, yet neither is reported. "--vers" is accepted as an abbreviation.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"--vers"},
                                             {"--config", "/nope.json", "--version"},
                                             {"--bogus", "--version"}}) {
    const ProcessResult result = zererir(args);
    EXPECT_EQ(result.exit_status, 0) << args[0];
    EXPECT_EQ(result.out, "zererir 1.0.0\n") << args[0];
    EXPECT_EQ(result.err, "") << args[0];
  }
  for (const char* flag : {"-h", "--help", "--he"}) {
    // Help wins over the --check behind it, so no configuration is looked for.
    const ProcessResult result = zererir({flag, "--check"});
    EXPECT_EQ(result.exit_status, 0) << flag;
    EXPECT_TRUE(result.out.starts_with(USAGE_LINE)) << result.out;
    for (const char* text : {"lumora 守护进程：以工作区文件为接口的编程助手运行时", "--config",
                             "配置文件路径", "--check", "部署自检（不启动服务）", "--version"})
      EXPECT_NE(result.out.find(text), std::string::npos) << text;
  }
}

TEST(CliTest, RefusedCommandLines) {
  // "--c" could be --config or --check and is refused as ambiguous. --check takes no value, and in
  // the last case the --check after --config is not swallowed as its path.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},     {"--config"}, {"positional"}, {"--c", "x"},
      {"--check=yes"}, {"-x"},       {"--", "x"},    {"--check", "--config", "--check"}};
  for (const auto& args : cases) {
    const ProcessResult result = zererir(args);
    EXPECT_EQ(result.exit_status, 2) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_TRUE(result.err.starts_with(USAGE_LINE)) << result.err;
    EXPECT_NE(result.err.find("错误："), std::string::npos) << result.err;
  }
}

TEST(CliTest, ConfigurationErrorsExitWithTwo) {
  // Run only where the default file is absent; on a machine with a deployment the program would
  // read that configuration.
  if (!std::filesystem::exists("/etc/lumora/config.json")) {
    const ProcessResult result = zererir({"--check"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "配置错误：配置文件不存在：/etc/lumora/config.json\n");
    EXPECT_EQ(result.out, "");
  }
  // The last --config counts, in either spelling.
  const ProcessResult last = zererir({"--config", "/nope-1.json", "--conf=/nope-2.json"});
  EXPECT_EQ(last.exit_status, 2);
  // Both files are missing, so the path in the message tells which one was taken.
  EXPECT_EQ(last.err, "配置错误：配置文件不存在：/nope-2.json\n");

  TempDir dir;
  write_file(dir.file("bad.json"),
             R"({"workspace": "relative", "endpoint": "http://e", "model": "m"})");
  const ProcessResult bad = zererir({"--config", dir.file("bad.json")});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err, "配置错误：workspace 必须是绝对路径\n");
}

// A fresh fixture per test, so one daemon's log lines cannot satisfy another test's search.
class DaemonLifecycleTest : public ::testing::Test {
 protected:
  DaemonWorkspace ws;
  std::string log() const { return ws.log(); }
};

TEST_F(DaemonLifecycleTest, InterruptStopsWithGoodbyeLine) {
  // The instructions file is created once the interrupt is handled.
  const auto daemon = ws.start();
  EXPECT_NE(log().find(ws.start_line() + "\n"), std::string::npos) << log();
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0);
  // ends_with, since the goodbye must be the last thing logged.
  EXPECT_TRUE(log().ends_with("[系统] 收到中断信号，lumorad 退出\n")) << log();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(DaemonLifecycleTest, TerminationKeepsDefaultActionWithoutLogLine) {
  const auto daemon = ws.launch();
  // Waits for the start to be logged: a signal sent earlier would end a daemon that had not yet
  // reached its running state.
  ASSERT_TRUE(wait_until([&] { return log().find("启动") != std::string::npos; }));
  daemon->signal(SIGTERM);
  const ProcessResult result = daemon->wait();
  // Ended by the signal itself, not by an exit of its own, which is why no goodbye line is logged.
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(log().find("收到中断信号"), std::string::npos);
}

TEST_F(DaemonLifecycleTest, UnwritableLogEndsStartWithStatusOne) {
  // A directory in the place of output.log cannot be opened for appending, even by root.
  std::filesystem::create_directory(ws.file("output.log"));
  // Status 1, not 2: the configuration is accepted and the failure comes afterwards.
  const ProcessResult result = zererir({"--config", ws.config_path()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(ws.file("output.log")));
}

}  // namespace
