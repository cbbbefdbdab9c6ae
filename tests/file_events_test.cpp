// File events end the watcher's pause when the instructions file changes, in every way a
// person or a tool changes it, and pass over the other files of its directory. Every event
// here is queued by the kernel before the wait starts or while the loop runs, so no test
// depends on timing: a wait ended by its pause of an hour would fail the deadline instead.
#include "intake/file_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intake/watcher.h"
#include "test_support.h"

using namespace zererir;

namespace {

constexpr auto LONG_PAUSE = std::chrono::hours(1);
constexpr auto DEADLINE = std::chrono::seconds(60);

asio::awaitable<void> wait_and_note(FileEvents& events, asio::steady_timer& pause, bool& ended) {
  co_await events.wait(pause);
  ended = true;
}

// One wait of `events`, run on `io` step by step; ended at the end of its scope.
// Appends `text` with one write between an open and a close.
void append_raw(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class Wait {
 public:
  Wait(asio::io_context& io, FileEvents& events, asio::steady_timer::duration pause = LONG_PAUSE)
      : _io(io), _pause(io, pause) {
    asio::co_spawn(io, wait_and_note(events, _pause, _ended), asio::detached);
    io.poll();
  }
  ~Wait() {
    _pause.cancel();
    _io.restart();
    _io.poll();
    _io.restart();
  }
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Runs the loop over everything queued by now, the events already written included.
  bool ended_by_now() {
    for (int i = 0; i < 10; ++i) _io.poll();
    return _ended;
  }
  // Runs the loop until the wait ends or the deadline passes.
  bool ends() {
    const auto give_up = std::chrono::steady_clock::now() + DEADLINE;
    while (!_ended && std::chrono::steady_clock::now() < give_up)
      _io.run_one_for(std::chrono::milliseconds(100));
    return _ended;
  }

 private:
  asio::io_context& _io;
  asio::steady_timer _pause;
  bool _ended = false;
};

class FileEventsTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string path = dir.file("instructions.md");
  asio::io_context io;

  void SetUp() override { write_file(path, "head\n"); }
};

TEST_F(FileEventsTest, EveryChangeOfTheFileEndsTheWait) {
  struct Case {
    const char* change;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"append", [](const std::string& p) { append_file(p, "one\n"); }},
      {"rewrite in place", [](const std::string& p) { write_file(p, "head\ntwo\n"); }},
      {"rename over the name",
       [](const std::string& p) {
         write_file(p + ".new", "head\nthree\n");
         std::filesystem::rename(p + ".new", p);
       }},
      {"deletion", [](const std::string& p) { std::filesystem::remove(p); }},
      {"creation", [](const std::string& p) { write_file(p, "head\n"); }},
      {"mode change", [](const std::string& p) { ::chmod(p.c_str(), 0600); }},
      {"renamed away", [](const std::string& p) { std::filesystem::rename(p, p + ".old"); }},
  };
  FileEvents events(io.get_executor(), path);
  ASSERT_EQ(events.take_failure(), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Wait wait(io, events);
    c.make(path);
    EXPECT_TRUE(wait.ends());
    EXPECT_TRUE(events.active());
  }
}

TEST_F(FileEventsTest, OtherFilesOfTheDirectoryDoNotEndTheWait) {
  FileEvents events(io.get_executor(), path);
  Wait wait(io, events);
  write_file(dir.file("status.json"), "{}");
  write_file(dir.file(".state.json.tmp"), "{}");
  std::filesystem::rename(dir.file(".state.json.tmp"), dir.file(".state.json"));
  append_file(dir.file("instructions.md.bak"), "x\n");
  EXPECT_FALSE(wait.ended_by_now());
  append_file(path, "one\n");
  EXPECT_TRUE(wait.ends());
}

TEST_F(FileEventsTest, AFileReplacedByRenameIsStillWatched) {
  FileEvents events(io.get_executor(), path);
  {
    Wait wait(io, events);
    write_file(path + ".new", "head\none\n");
    std::filesystem::rename(path + ".new", path);
    ASSERT_TRUE(wait.ends());
  }
  // The second change reaches only the new file.
  Wait wait(io, events);
  append_file(path, "two\n");
  EXPECT_TRUE(wait.ends());
}

TEST_F(FileEventsTest, AFileReachedThroughALinkIsWatchedWhereItLies) {
  TempDir elsewhere;
  const std::string first = elsewhere.file("first.md");
  const std::string second = elsewhere.file("second.md");
  write_file(first, "head\n");
  write_file(second, "head\n");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(first, path);
  FileEvents events(io.get_executor(), path);
  {
    Wait wait(io, events);
    append_file(first, "one\n");
    ASSERT_TRUE(wait.ends());
  }
  {
    Wait wait(io, events);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(second, path);
    ASSERT_TRUE(wait.ends());
  }
  // The link now leads to the second file: only that one ends waits.
  Wait wait(io, events);
  append_file(first, "two\n");
  EXPECT_FALSE(wait.ended_by_now());
  append_file(second, "two\n");
  EXPECT_TRUE(wait.ends());
}

TEST_F(FileEventsTest, WithoutEventsEveryWaitLastsItsPause) {
  struct Case {
    const char* name;
    std::string watched;
    bool enabled;
    std::string failure;
  };
  const std::string missing = dir.file("gone") + "/instructions.md";
  const Case cases[] = {
      {"directory missing", missing, true,
       "inotify_add_watch " + dir.file("gone") + ": No such file or directory"},
      {"switched off", path, false, "turned off by a test switch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvents events(io.get_executor(), c.watched, c.enabled);
    EXPECT_FALSE(events.active());
    EXPECT_EQ(events.take_failure(), c.failure);
    EXPECT_EQ(events.take_failure(), std::nullopt);  // said once
    Wait wait(io, events, std::chrono::milliseconds(10));
    append_file(path, "one\n");
    EXPECT_TRUE(wait.ends());  // by its pause
  }
}

// The daemon's own writes in the workspace (the log, the state's temporary files) can fill
// the kernel's event queue while a long step keeps the loop from reading it. The lost events
// end the wait, and the events go on afterwards.
TEST_F(FileEventsTest, AnOverflowOfTheEventQueueEndsTheWaitAndEventsGoOn) {
  FileEvents events(io.get_executor(), path);
  const int most = std::stoi(read_file("/proc/sys/fs/inotify/max_queued_events"));
  {
    Wait wait(io, events);
    // Writes to two files by turns: the kernel merges only an event equal to the one before.
    int fds[2];
    for (int i = 0; i < 2; ++i) {
      const std::string other = dir.file(i == 0 ? "output.log" : "status.json");
      write_file(other, "");
      fds[i] = ::open(other.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fds[i], 0);
    }
    for (int i = 0; i <= most; ++i) ASSERT_EQ(::write(fds[i % 2], "x", 1), 1);
    for (const int fd : fds) ::close(fd);
    EXPECT_TRUE(wait.ends());
  }
  EXPECT_TRUE(events.active());
  EXPECT_EQ(events.take_failure(), std::nullopt);
  Wait wait(io, events);
  EXPECT_FALSE(wait.ended_by_now());
  append_file(path, "one\n");
  EXPECT_TRUE(wait.ends());
}

// A file bind-mounted over the name (as a container mounts a single file) is written through
// another path, which the directory's watch never sees: the daemon says it polls instead of
// waiting for events that will not come.
TEST_F(FileEventsTest, AFileMountedOverTheNameIsPolled) {
  TempDir elsewhere;
  const std::string source = elsewhere.file("instructions.md");
  write_file(source, "head\n");
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  struct Unmount {
    const std::string& path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{path};
  FileEvents events(io.get_executor(), path);
  EXPECT_FALSE(events.active());
  const std::optional<std::string> failure = events.take_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("mount point"), std::string::npos) << *failure;
}

// A storm of small appends while the watcher runs: the events of many appends end one pause,
// so there are far fewer polls than appends.
TEST(FileEventsStormTest, TenThousandAppendsCostFarFewerPolls) {
  constexpr int APPENDS = 10000;
  TempDir dir;
  const std::string path = dir.file("instructions.md");
  State state;
  Output output(dir.path());
  Events events;
  std::vector<std::string> taken;
  int polls = 0;
  Watcher watcher(
      path, state, dir.file(".state.json"), output, events, 3,
      [&](std::vector<std::string> texts) {
        for (std::string& text : texts) taken.push_back(std::move(text));
      },
      [](const Command&) {}, [] { return 0.0; },
      [&](const std::string& p) {
        ++polls;
        return file_status(p);
      });
  watcher.pause_interval = std::chrono::hours(1);  // only events end a pause
  watcher.ensure_initialized();
  asio::io_context io;
  asio::co_spawn(io, watcher.run(), asio::detached);
  io.poll();  // the first poll; the watcher now waits for events
  const int polls_before = polls;

  // Each append opens, writes and closes, as `echo x >> instructions.md` does: two events
  // each, which the kernel does not merge.
  std::thread appender([&] {
    for (int i = 0; i < APPENDS; ++i) append_raw(path, "x\n");
    append_raw(path, "---\n");
  });
  const auto give_up = std::chrono::steady_clock::now() + DEADLINE;
  while (taken.empty() && std::chrono::steady_clock::now() < give_up)
    io.run_one_for(std::chrono::milliseconds(100));
  appender.join();

  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].size(), 2u * APPENDS - 1);
  const int storm_polls = polls - polls_before;
  EXPECT_LT(storm_polls * 10, APPENDS) << storm_polls << " polls for " << APPENDS << " appends";
  EXPECT_EQ(read_file(dir.file("output.log")).find("文件事件"), std::string::npos);
}

}  // namespace
