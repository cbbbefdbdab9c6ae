// The warning about a configuration whose credential other users may read, in both modes of
// the built executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "daemon_workspace.h"
#include "test_support.h"

using namespace zererir;

namespace {

constexpr const char* SECRET = "sk-permissions-secret-0815";

std::string warning_for(const std::string& path, const char* mode) {
  return std::string("警告：配置文件 ") + path + " 含有 auth_key，其权限 " + mode +
         " 允许属主和属组以外的用户读写（可用 chmod o-rwx 收紧）\n";
}

TEST(CliConfigPermissionsTest, CredentialReadableByOthersIsWarnedAboutInBothModes) {
  struct Case {
    std::string auth_key;
    mode_t mode;
    const char* warned_mode;  // nullptr: no warning
  };
  const Case cases[] = {
      {SECRET, 0644, "0644"},  // world-readable
      {SECRET, 0602, "0602"},  // world-writable only
      {SECRET, 0666, "0666"},
      {SECRET, 0640, nullptr},  // the group may read: that is the deployment's choice
      {SECRET, 0600, nullptr},
      {"", 0644, nullptr},  // nothing secret in it
  };
  for (const Case& c : cases) {
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(std::string("auth_key \"") + c.auth_key + "\", mode " + mode_text);
    DaemonWorkspace ws(nlohmann::ordered_json{{"auth_key", c.auth_key}});
    const std::string& config = ws.config_path();
    ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);
    const std::string expected = c.warned_mode ? warning_for(config, c.warned_mode) : "";

    // The check: the report on standard output is unchanged, the warning goes to standard
    // error (the workspace's endpoint is closed, so the check itself fails).
    const ProcessResult check = ws.check();
    EXPECT_EQ(check.exit_status, 1) << check.out << check.err;
    EXPECT_EQ(check.err, expected);
    EXPECT_EQ(check.out.find("警告"), std::string::npos) << check.out;

    // The daemon: it warns, then runs as ever.
    // The instructions file is created once the interrupt is handled.
    const auto daemon = ws.start();
    daemon->signal(SIGINT);
    const ProcessResult result = daemon->wait();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.err.find(SECRET), std::string::npos);
  }
}

}  // namespace
