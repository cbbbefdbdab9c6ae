/*
 * Checks the text log and the JSON status document that Output writes into its directory. Apart
 * from the failure case, each test calls log or write_status, reads the file back and compares its
 * whole text, so indentation, member order and escapes count too. Times are replaced by T first,
 * as they differ between runs.
 */
#include "record/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "test_support.h"

using namespace zererir;

namespace {

const std::regex TIMESTAMP_LINE(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[系统\] )");

// The file with every "[YYYY-MM-DD HH:MM:SS]" replaced by "[T]".
std::string without_timestamps(const std::string& text) {
  // The brackets are not part of the pattern, so quoted times in status.json are replaced as well:
  // "2026-01-02 03:04:05" becomes "T".
  return std::regex_replace(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"), "T");
}

mode_t mode_of(const std::string& path) {
  // Zeroed first, so a failed stat gives mode 0, which cannot pass for 0600.
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(OutputTest, LogEntries) {
  struct Case {
    std::string text;
    std::string written;
  };
  // A line feed is added only where the text does not end with one: "two\n\n" stays as it is,
  // while "" and "cr\r" each gain one.
  const Case cases[] = {
      {"x", "[T] [系统] x\n"},
      {"ends with LF\n", "[T] [系统] ends with LF\n"},
      {"", "[T] [系统] \n"},
      {"a\nb\nc", "[T] [系统] a\nb\nc\n"},
      {"two\n\n", "[T] [系统] two\n\n"},
      {"cr\r", "[T] [系统] cr\r\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Output output(dir.path());
    output.log(TAG_SYSTEM, c.text);
    const std::string content = read_file(dir.file("output.log"));
    EXPECT_TRUE(std::regex_search(content, TIMESTAMP_LINE)) << content;
    EXPECT_EQ(without_timestamps(content), c.written) << c.text;
  }
}

TEST(OutputTest, LogAppendsAndRecreates) {
  TempDir dir;
  Output output(dir.path());
  write_file(dir.file("output.log"), "earlier\n");
  output.log(TAG_USER, "one");
  output.log(TAG_ERROR, "two");
  EXPECT_EQ(without_timestamps(read_file(dir.file("output.log"))),
            "earlier\n[T] [用户] one\n[T] [错误] two\n");
  // The next log call must create the file again; a descriptor kept open from before would write
  // to the removed file.
  std::filesystem::remove(dir.file("output.log"));
  output.log(TAG_REPLY, "three");
  EXPECT_EQ(without_timestamps(read_file(dir.file("output.log"))), "[T] [回复] three\n");
}

TEST(OutputTest, LogFailurePassesToCaller) {
  // Built outside EXPECT_THROW: construction must succeed without the directory, and only log may
  // throw.
  Output output("/nonexistent-zererir-directory");
  EXPECT_THROW(output.log(TAG_SYSTEM, "x"), std::system_error);
}

TEST(OutputTest, IdleStatusDocument) {
  TempDir dir;
  Output output(dir.path());
  output.write_status("idle", std::nullopt, {}, {}, std::nullopt);
  EXPECT_EQ(without_timestamps(read_file(dir.file("status.json"))),
            "{\n"
            "  \"state\": \"idle\",\n"
            "  \"current\": null,\n"
            "  \"queue\": [],\n"
            "  \"pending_approvals\": [],\n"
            "  \"session_started\": null,\n"
            "  \"updated_at\": \"T\"\n"
            "}\n");
  EXPECT_EQ(mode_of(dir.file("status.json")), 0600);
}

TEST(OutputTest, BusyStatusDocument) {
  TempDir dir;
  Output output(dir.path());
  Approval approval{3, "Bash", "运行 \x1b[31mrm\x1b[0m \"x\" \\ /", "12:00:01", std::nullopt, ""};
  output.write_status("waiting_approval", "指令 #2：修复登录页", {"第一", "second\t"}, {approval},
                      "2026-01-02 03:04:05");
  EXPECT_EQ(without_timestamps(read_file(dir.file("status.json"))),
            "{\n"
            "  \"state\": \"waiting_approval\",\n"
            "  \"current\": \"指令 #2：修复登录页\",\n"
            "  \"queue\": [\n"
            "    \"第一\",\n"
            "    \"second\\t\"\n"
            "  ],\n"
            "  \"pending_approvals\": [\n"
            "    {\n"
            "      \"id\": 3,\n"
            "      \"tool\": \"Bash\",\n"
            "      \"summary\": \"运行 \\u001b[31mrm\\u001b[0m \\\"x\\\" \\\\ /\",\n"
            "      \"since\": \"12:00:01\"\n"
            "    }\n"
            "  ],\n"
            "  \"session_started\": \"T\",\n"
            "  \"updated_at\": \"T\"\n"
            "}\n");
}

}  // namespace
