// Reading and comparing engine versions, and asking an executable for its version.
#include "engine/engine_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/engine_error.h"
#include "test_support.h"

using namespace zererir;

namespace {

using engine::EngineVersion;
using engine::parse_engine_version;

// A version is at least two runs of digits joined by single dots, read from the very first
// character. What follows must be set off: a space, "-beta.1" or "+build 7" is dropped, while
// "(Claude)" directly after the digits makes the whole text unreadable. Leading zeros carry no
// weight, so "0010.02.3" gives 10, 2, 3.
TEST(EngineVersion, ParsesTheVersionAtTheStart) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> parts;
  };
  const Case cases[] = {
      {"2.1.347", {2, 1, 347}},    {"2.1.347 (Claude Code)", {2, 1, 347}},
      {"1.0.128", {1, 0, 128}},    {"2.1", {2, 1}},
      {"3.0.0-beta.1", {3, 0, 0}}, {"2.1.9+build 7", {2, 1, 9}},
      {"0010.02.3", {10, 2, 3}},
  };
  for (const Case& c : cases) {
    const auto version = parse_engine_version(c.text);
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(version) << c.text;
    EXPECT_EQ(version->parts, c.parts) << c.text;
  }
  // The last entry has an eleven-digit part, which is refused although it would fit in 64 bits.
  for (const std::string text : {"", "2", "v2.1.3", "2.1.", ".2.1", "2..1", "2.1.3(Claude)",
                                 " 2.1.3", "2.x.1", "Claude Code", "12345678901.1.1"})
    EXPECT_FALSE(parse_engine_version(text)) << text;
}

TEST(EngineVersion, ComparesPartByPartAsNumbers) {
  // Dereferences without a check, so pass it only texts that parse.
  const auto v = [](const char* text) { return *parse_engine_version(text); };
  // Compared as text, "2.1.10" would sort before "2.1.9".
  EXPECT_LT(v("2.1.9"), v("2.1.10"));
  EXPECT_LT(v("2.0.77"), v("2.1.0"));
  EXPECT_LT(v("1.9.999"), v("2.0"));
  // Missing parts count as zero, so 2.1 equals 2.1.0 but is less than 2.1.0.1.
  EXPECT_EQ(v("2.1"), v("2.1.0"));
  EXPECT_GT(v("2.1.0.1"), v("2.1"));
  EXPECT_EQ(v("2.1.3-rc"), v("2.1.3"));
}

// An empty result means the version is accepted. The minimum itself passes, and the pinned version
// must not fall below it.
TEST(EngineVersion, MinimumDecidesWhatIsRefused) {
  const std::string minimum(engine::MINIMUM_ENGINE_VERSION);
  EXPECT_FALSE(engine::unsupported_version_reason(minimum));
  EXPECT_FALSE(engine::unsupported_version_reason(std::string(engine::PINNED_ENGINE_VERSION)));
  EXPECT_FALSE(engine::unsupported_version_reason("99.0.0 (Claude Code)"));
  // Lowering the minimum to 2.1.1 or below would break this list, since the minimum is itself
  // accepted.
  for (const std::string old : {"2.1.1", "2.1.0", "2.0.77", "1.0.128"}) {
    const auto reason = engine::unsupported_version_reason(old);
    ASSERT_TRUE(reason) << old;
    EXPECT_NE(reason->find(old), std::string::npos) << *reason;
    EXPECT_NE(reason->find(minimum), std::string::npos) << *reason;
  }
  // Text that holds no version is refused too, and the reason quotes it.
  const auto unreadable = engine::unsupported_version_reason("unknown");
  ASSERT_TRUE(unreadable);
  EXPECT_NE(unreadable->find("\"unknown\""), std::string::npos) << *unreadable;
}

class VersionQueryTest : public ::testing::Test {
 protected:
  // An executable shell script with `body`; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = _dir.file(name);
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The failure text of query_engine_version, or "" when it succeeded.
  static std::string failure_of(const std::string& path, std::chrono::milliseconds limit) {
    return error_message<engine::EngineError>([&] {
      try {
        engine::query_engine_version(path, {}, limit);
      } catch (const engine::EngineError& error) {
        // A non-fatal check, because ASSERT_EQ would return from the lambda before the rethrow
        // that hands the error to error_message.
        EXPECT_EQ(error.kind(), engine::ErrorKind::start);
        throw;
      }
    });
  }

  TempDir _dir;
};

TEST_F(VersionQueryTest, ReturnsTheFirstLineOfTheAnswer) {
  // The script answers only when its first argument is --version. MARK shows that the given
  // environment reaches it, and the second echo that later lines are dropped.
  const std::string engine = script("claude",
                                    "[ \"$1\" = --version ] || exit 9\n"
                                    "echo \"2.1.347 (Claude Code) $MARK\"\necho more\n");
  EXPECT_EQ(engine::query_engine_version(engine, {{"MARK", "m"}}), "2.1.347 (Claude Code) m");
}

TEST_F(VersionQueryTest, FailuresNameTheCommandAndTheCause) {
  // A script that ends by itself gets a limit no loaded machine reaches; the short one is
  // for the script that never answers.
  const std::chrono::milliseconds ends = std::chrono::minutes(1);
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    std::string fragment;
  };
  // Exit status 0 is not enough without output. In "hangs", both sleeps inherit the script's
  // output, so ending only the process that was started would leave it open.
  const Case cases[] = {
      {"fails", "echo 'unknown option' >&2\nexit 3\n", ends, "exit status 3: unknown option"},
      {"silent", "exit 0\n", ends, "printed nothing"},
      {"killed", "kill -9 $$\n", ends, "signal 9"},
      // A child keeping the output open must not hold the query beyond its limit either.
      {"hangs", "sleep 60 &\nexec sleep 60\n", std::chrono::milliseconds(500), "no answer within"},
  };
  for (const Case& c : cases) {
    const std::string engine = script(c.name, c.body);
    const std::string text = failure_of(engine, c.limit);
    EXPECT_NE(text.find(engine + " --version"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.name << ": " << text;
  }
  // No script was written under this name, so starting it fails, with the same error kind as the
  // cases above.
  EXPECT_NE(failure_of(_dir.file("missing"), ends).find("missing"), std::string::npos);
}

TEST_F(VersionQueryTest, CacheAsksOnceUntilTheExecutableChanges) {
  const std::string counter = _dir.file("count");
  // Each run appends one line to the counter file, so its content shows how often the script
  // really ran.
  const std::string body = "echo x >> " + counter + "\necho '2.1.100 (Claude Code)'\n";
  const std::string engine = script("claude", body);
  EXPECT_EQ(engine::cached_engine_version(engine), "2.1.100 (Claude Code)");
  EXPECT_EQ(engine::cached_engine_version(engine), "2.1.100 (Claude Code)");
  EXPECT_EQ(read_file(counter), "x\n");

  // A replaced engine (an update in place) is asked again.
  const std::string replacement = script("next", "echo x >> " + counter + "\necho 2.1.200\n");
  // The path stays the same while the file behind it changes, so a cache keyed on the path alone
  // would still answer 2.1.100.
  ASSERT_EQ(::rename(replacement.c_str(), engine.c_str()), 0);
  EXPECT_EQ(engine::cached_engine_version(engine), "2.1.200");
  EXPECT_EQ(read_file(counter), "x\nx\n");
}

}  // namespace
