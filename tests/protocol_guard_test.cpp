// The protocol-file guard: which write targets in a tool's input it refuses, by name inside
// the workspace, by identity under another name, and through a process's links in /proc.
#include "rules/protocol_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

using namespace zererir;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class ProtocolGuardTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string workspace = dir.file("ws");

  void SetUp() override { fs::create_directory(workspace); }
};

TEST_F(ProtocolGuardTest, ByNameInsideTheWorkspace) {
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  fs::create_directories(workspace + "/sub");
  fs::create_directory_symlink(workspace, dir.file("into"));     // outside → inside
  fs::create_directory_symlink(outside, workspace + "/leak");    // inside → outside
  fs::create_symlink(workspace + "/loop", workspace + "/loop");  // cannot be resolved
  struct Case {
    json input;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{{"file_path", "output.log"}}, "output.log"},
      {{{"file_path", workspace + "/sub/status.json"}}, "status.json"},
      {{{"file_path", workspace + "/a/b/../../instructions.md"}}, "instructions.md"},
      {{{"file_path", "sub/.state.json/"}}, ".state.json"},
      {{{"file_path", "./output.log/."}}, "output.log"},
      {{{"file_path", dir.file("into") + "/status.json"}}, "status.json"},
      {{{"file_path", ""}, {"notebook_path", ".state.json"}}, ".state.json"},
      {{{"file_path", "loop/output.log"}}, "output.log"},
      {{{"file_path", outside + "/status.json"}}, std::nullopt},
      {{{"file_path", workspace + "/leak/status.json"}}, std::nullopt},
      {{{"file_path", "OUTPUT.LOG"}}, std::nullopt},
      {{{"file_path", "output.log.bak"}}, std::nullopt},
      {{{"path", "output.log"}}, std::nullopt},
      {{{"command", "echo > output.log"}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(protocol_write_target(workspace, c.input), c.name) << c.input.dump();
}

// Another name for a protocol file is refused as the file itself; so is a path whose target
// depends on the process that resolves it. The daemon's working directory is not the
// engine's (under systemd it is "/").
TEST_F(ProtocolGuardTest, ByIdentityAndThroughProcessLinks) {
  for (const char* name : {"instructions.md", "output.log", "status.json", ".state.json"})
    write_file(workspace + "/" + name, "x");
  write_file(workspace + "/plain.txt", "x");
  fs::create_symlink("output.log", workspace + "/notes");
  fs::create_hard_link(workspace + "/.state.json", workspace + "/keep");
  fs::create_symlink(workspace + "/status.json", dir.file("outside-link"));
  fs::create_directory_symlink("/proc/self/cwd", workspace + "/here");
  const fs::path previous = fs::current_path();
  fs::current_path("/");
  struct Case {
    std::string file_path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/proc/self/cwd/status.json", "status.json"},
      {"/proc/self/cwd/notes.txt", "notes.txt"},
      {"/proc/thread-self/root" + workspace + "/plain.txt", "plain.txt"},
      {"/dev/fd/1", "1"},
      {"here/plain.txt", "plain.txt"},  // a link to a process link
      {"notes", "output.log"},
      {workspace + "/notes", "output.log"},
      {"keep", ".state.json"},
      {dir.file("outside-link"), "status.json"},
      {"plain.txt", std::nullopt},
      {"new-file.txt", std::nullopt},
      {"/proc/cpuinfo", std::nullopt},
      {"/proc/self/status", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol_write_target(workspace, {{"file_path", c.file_path}}), c.name)
        << c.file_path;
  }
  fs::current_path(previous);
}

}  // namespace
