// The metrics and their file: label values escaped as the exposition format wants them, a
// burst of changes written once at once and once more with the last of them, the heartbeat,
// the last write at the stop, a file that cannot be written leaving the daemon's work be, and
// a directory swapped for a link into the workspace never receiving a write.
#include "telling/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "telling/metrics_file.h"
#include "test_support.h"

using namespace zererir;

namespace {

using namespace std::chrono_literals;

// The value written for the accepted instructions, or empty when the file does not show it.
std::string accepted_in(const std::string& text) {
  const std::string prefix = "zererir_instructions_accepted_total{workspace=\"w\"} ";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

// Runs `io` until `condition` holds, for at most a generous deadline.
bool run_until(asio::io_context& io, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  State state;
  const Metrics metrics(state, "a\"b\\c\nd", "1.0.0");
  EXPECT_NE(metrics.render().find("{workspace=\"a\\\"b\\\\c\\nd\"} "), std::string::npos)
      << metrics.render();
}

// The metrics of an empty state, to be written to `path` on an event loop of their own, next
// to a workspace that holds a status file.
class MetricsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(workspace);
    write_file(workspace + "/status.json", STATUS);
  }

  // Whether the workspace holds exactly what the fixture put there.
  bool workspace_untouched() const {
    return list_directory(workspace) == std::vector<std::string>{"status.json"} &&
           read_file(workspace + "/status.json") == STATUS;
  }

  static constexpr const char* STATUS = "{\"state\": \"idle\"}\n";
  TempDir dir;
  std::string path = dir.file("zererir.prom");
  std::string workspace = dir.file("workspace");
  State state;
  Metrics metrics{state, "w", "1.0.0"};
  asio::io_context io;
};

TEST_F(MetricsFileTest, BurstIsWrittenAtOnceAndAgainWithItsLastChange) {
  MetricsFile file(io, metrics, path, workspace);
  file.start();
  EXPECT_EQ(accepted_in(read_file(path)), "0");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Changes within the shortest interval wait for one write that shows them all.
  for (int i = 0; i < 50; ++i) metrics.instruction_accepted();
  ASSERT_TRUE(run_until(io, [&] { return accepted_in(read_file(path)) == "50"; }));

  // The stop's write shows the stop.
  file.finish("stopped");
  EXPECT_NE(read_file(path).find("zererir_worker_state{workspace=\"w\",state=\"stopped\"} 1"),
            std::string::npos);
}

TEST_F(MetricsFileTest, HeartbeatRewritesWithoutAChange) {
  MetricsFile file(io, metrics, path, workspace);
  file.heartbeat = 200ms;
  file.start();
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  // Each write renames a new file over the old one: a new inode shows the beat.
  ASSERT_TRUE(run_until(io, [&] {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_ino != first.st_ino;
  }));
  file.finish("stopped");
}

TEST_F(MetricsFileTest, AFileThatCannotBeWrittenIsReportedAndChangesNothingElse) {
  path = dir.file("gone/zererir.prom");
  write_file(dir.file("gone"), "a file where the directory should be");
  MetricsFile file(io, metrics, path, workspace);
  testing::internal::CaptureStderr();
  file.start();
  metrics.instruction_accepted();
  file.finish("stopped");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("指标文件写入失败：", 0), 0u) << said;
  EXPECT_EQ(said.find("指标文件写入失败：", 1), std::string::npos) << said;  // said once
}

// The agent renames the metrics directory away and puts a link to the workspace in its place:
// the writes stay in the directory opened at the start, even under the workspace's own
// status file name.
TEST_F(MetricsFileTest, ADirectorySwappedForALinkLeadsNoWriteAway) {
  const std::string directory = dir.file("collector");
  const std::string moved = dir.file("collector.moved");
  std::filesystem::create_directory(directory);
  MetricsFile file(io, metrics, directory + "/status.json", workspace);
  file.start();
  ASSERT_EQ(accepted_in(read_file(directory + "/status.json")), "0");

  std::filesystem::rename(directory, moved);
  std::filesystem::create_directory_symlink(workspace, directory);
  metrics.instruction_accepted();
  ASSERT_TRUE(run_until(io, [&] { return accepted_in(read_file(moved + "/status.json")) == "1"; }));
  file.finish("stopped");

  EXPECT_NE(read_file(moved + "/status.json").find("state=\"stopped\"} 1"), std::string::npos);
  EXPECT_EQ(list_directory(moved), std::vector<std::string>{"status.json"});  // no temporary
  EXPECT_TRUE(workspace_untouched()) << joined(list_directory(workspace));
}

// A directory that already leads into the workspace when the daemon starts (swapped after the
// configuration was checked) gets nothing, and saying so once is all the daemon does about it.
TEST_F(MetricsFileTest, ADirectoryInsideTheWorkspaceAtTheStartIsRefused) {
  std::filesystem::create_directory(workspace + "/deeper");
  std::filesystem::create_directory_symlink(workspace, dir.file("to-workspace"));
  std::filesystem::create_directory_symlink(workspace + "/deeper", dir.file("to-deeper"));
  for (const std::string& directory : {dir.file("to-workspace"), dir.file("to-deeper")}) {
    MetricsFile file(io, metrics, directory + "/status.json", workspace);
    testing::internal::CaptureStderr();
    file.start();
    metrics.instruction_accepted();
    file.finish("stopped");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "指标文件写入失败：所在目录 " + directory + " 位于工作区内\n") << directory;
    EXPECT_EQ(list_directory(workspace + "/deeper"), std::vector<std::string>{}) << directory;
  }
  std::filesystem::remove(workspace + "/deeper");
  EXPECT_TRUE(workspace_untouched()) << joined(list_directory(workspace));
}

}  // namespace
