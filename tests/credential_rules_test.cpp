// The deny rules that keep the engine's file tools away from the configuration file and the
// credentials directory, by every name the daemon knows them by.
#include "rules/credential_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/options.h"
#include "test_support.h"

using namespace zererir;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> rules_for(std::initializer_list<std::pair<std::string, bool>> paths) {
  std::vector<std::string> rules;
  for (const auto& [path, whole_directory] : paths) {
    const std::vector<std::string> more = engine::file_deny_rules(path, whole_directory);
    rules.insert(rules.end(), more.begin(), more.end());
  }
  return rules;
}

TEST(CredentialRules, DenyTheConfigurationAndTheCredentialsByEveryName) {
  TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();  // TMPDIR may be a link
  fs::create_directories(real + "/etc/real");
  write_file(real + "/etc/real/config.json", "{}");
  fs::create_directory_symlink(real + "/etc/real", real + "/etc/linked");
  fs::create_directories(real + "/credentials");
  fs::create_directory_symlink(real + "/credentials", real + "/credentials-link");
  // A Kubernetes secret volume: the file reached through "..data", which a rotation swaps.
  fs::create_directories(real + "/volume/..2026_12_18");
  write_file(real + "/volume/..2026_12_18/config.json", "{}");
  fs::create_directory_symlink("..2026_12_18", real + "/volume/..data");
  fs::create_symlink("..data/config.json", real + "/volume/config.json");

  // Relative paths are taken from our working directory, as the configuration was loaded.
  const std::string previous = fs::current_path();
  fs::current_path(real + "/etc");
  struct Case {
    const char* name;
    std::string config_path;
    std::string credentials;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"absolute and real", real + "/etc/real/config.json", "",
       rules_for({{real + "/etc/real/config.json", false}})},
      {"through a link", real + "/etc/linked/config.json", "",
       rules_for(
           {{real + "/etc/linked/config.json", false}, {real + "/etc/real/config.json", false}})},
      {"relative, with dots", "./linked/../linked/config.json", "",
       rules_for(
           {{real + "/etc/linked/config.json", false}, {real + "/etc/real/config.json", false}})},
      {"with the credentials directory", real + "/etc/real/config.json", real + "/credentials-link",
       rules_for({{real + "/etc/real/config.json", false},
                  {real + "/credentials-link", true},
                  {real + "/credentials", true}})},
      {"on a secret volume, its directory whole", real + "/volume/config.json", "",
       rules_for({{real + "/volume/config.json", false},
                  {real + "/volume/..2026_12_18/config.json", false},
                  {real + "/volume", true}})},
      {"no configuration path", "", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(credential_deny_rules(c.config_path, c.credentials), c.expected) << c.name;
  fs::current_path(previous);
}

}  // namespace
