// The metrics and their file: label values escaped as the exposition format wants them, a
// burst of changes written once at once and once more with the last of them, the heartbeat,
// the last write at the stop, and a file that cannot be written leaving the daemon's work be.
#include "metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <string>

#include "metrics_file.h"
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

// The metrics of an empty state, to be written to `path` on an event loop of their own.
class MetricsFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("zererir.prom");
  State state;
  Metrics metrics{state, "w", "1.0.0"};
  asio::io_context io;
};

TEST_F(MetricsFileTest, BurstIsWrittenAtOnceAndAgainWithItsLastChange) {
  MetricsFile file(io, metrics, path);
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
  MetricsFile file(io, metrics, path);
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
  MetricsFile file(io, metrics, path);
  testing::internal::CaptureStderr();
  file.start();
  metrics.instruction_accepted();
  file.finish("stopped");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("指标文件写入失败：", 0), 0u) << said;
  EXPECT_EQ(said.find("指标文件写入失败：", 1), std::string::npos) << said;  // said once
}

}  // namespace
