// The built daemon in a temporary workspace: the instructions file it creates, the
// instructions it accepts, the halts on a tampered file and the interrupt. Kills at many
// moments of its intake are the crash campaign's (scripts/crash-campaign.sh, also a test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "daemon.h"
#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "intake/watcher.h"
#include "test_support.h"

using namespace zererir;

namespace {

const std::string CREATED = DaemonWorkspace::CREATED;
const std::string GOODBYE = DaemonWorkspace::GOODBYE;
const std::string HALTED = "[系统] 已停机，等待人工处理";
const std::string CHECKSUM_HALT =
    "[错误] 指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机";

// A workspace directory with a configuration that names it. The engine is the fake one,
// scripted to work on its first instruction until it is stopped, so the instructions that
// follow stay queued.
class WatcherWorkspace : public DaemonWorkspace {
 public:
  WatcherWorkspace() { use_fake_engine({{"steps", {fake::HANG}}}); }

  // .state.json as it is on disk; throws when it does not parse.
  nlohmann::json parsed_state() const {
    return nlohmann::json::parse(read_file(file(".state.json")));
  }

  // The accepted instructions not yet finished: the current one, then the queue.
  nlohmann::json accepted_entries() const {
    const nlohmann::json state = parsed_state();
    nlohmann::json entries = nlohmann::json::array();
    if (!state["current"].is_null()) entries.push_back(state["current"]);
    for (const auto& entry : state["queue"]) entries.push_back(entry);
    return entries;
  }
};

// Replaces the file's content in one step (write and rename), so the daemon never sees it
// emptied half-way as a truncating rewrite would show it.
void replace_file(const std::string& path, const std::string& content) {
  write_file(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

// Stops the daemon with an interrupt, once it holds SIGINT off, and returns how it ended.
ProcessResult interrupt(BackgroundProcess& daemon) {
  EXPECT_TRUE(daemon.interrupt()) << "SIGINT still ends the daemon: " << daemon.err();
  return daemon.wait();
}

TEST(DaemonWatcherTest, CreatesTheHeaderAndAcceptsAnAppendedInstruction) {
  WatcherWorkspace ws;
  auto daemon = ws.launch();
  ASSERT_TRUE(wait_until([&] { return ws.logged(CREATED); })) << daemon->err();
  EXPECT_EQ(read_file(ws.instructions()), std::string(HEADER));
  EXPECT_EQ(ws.log_entries(), (std::vector<std::string>{ws.start_line(), CREATED}));

  append_file(ws.instructions(), "task\n---\n");
  ASSERT_TRUE(wait_until([&] { return ws.logged("[用户] 指令 #1 已受理：task"); }));
  // The queue saves before it logs; the watcher saves its moved cursor after that.
  ASSERT_TRUE(wait_until([&] { return ws.parsed_state()["instructions"]["offset"] != 236; }));
  const nlohmann::json state = ws.parsed_state();
  EXPECT_EQ(ws.accepted_entries(), nlohmann::json::parse(R"([{"id": 1, "text": "task"}])"));
  EXPECT_EQ(state["instructions"]["offset"], HEADER.size() + 9);
  EXPECT_EQ(state["instructions"]["buffer"], "");

  const ProcessResult result = interrupt(*daemon);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ws.log_entries().back(), GOODBYE);
}

TEST(DaemonWatcherTest, InterruptEndsTheDaemonWithTheGoodbyeLineLastTerminationSilently) {
  WatcherWorkspace ws;
  auto daemon = ws.launch();
  ASSERT_TRUE(wait_until([&] { return ws.logged(CREATED); })) << daemon->err();
  ProcessResult result = interrupt(*daemon);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ws.log_entries(), (std::vector<std::string>{ws.start_line(), CREATED, GOODBYE}));

  // SIGTERM keeps its default action: the process ends by the signal and logs nothing.
  daemon = ws.launch();
  ASSERT_TRUE(wait_until([&] { return ws.count_logged(ws.start_line()) == 2; }));
  append_file(ws.instructions(), "task\n---\n");
  ASSERT_TRUE(wait_until([&] { return ws.logged("[用户] 指令 #1 已受理：task"); }));
  daemon->signal(SIGTERM);
  result = daemon->wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(ws.logged("[用户] 指令 #1 已受理：task"));
  EXPECT_NE(ws.log_entries().back(), GOODBYE);
}

TEST(DaemonWatcherTest, AnAlteredOrShortenedPrefixHaltsTheDaemon) {
  struct Case {
    std::string name;
    bool while_running;  // tamper while the daemon polls, or between two runs
    std::function<void(const std::string& path)> tamper;
    std::string error;
  };
  const auto flip_a_consumed_byte = [](const std::string& path) {
    std::string content = read_file(path);
    content[5] ^= 0x20;
    replace_file(path, content + "next\n");
  };
  const auto cut_into_the_prefix = [](const std::string& path) {
    replace_file(path, read_file(path).substr(0, 100));
  };
  const std::string shortened = "[错误] 指令文件变短（100 < 245），疑似被篡改或截断，已停机";
  const Case cases[] = {
      {"a flipped byte while running", true, flip_a_consumed_byte, CHECKSUM_HALT},
      {"a flipped byte before a start", false, flip_a_consumed_byte, CHECKSUM_HALT},
      {"shortened while running", true, cut_into_the_prefix, shortened},
      {"shortened before a start", false, cut_into_the_prefix, shortened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherWorkspace ws;
    auto daemon = ws.launch();
    ASSERT_TRUE(wait_until([&] { return ws.logged(CREATED); })) << daemon->err();
    append_file(ws.instructions(), "task\n---\n");
    ASSERT_TRUE(wait_until([&] { return ws.logged("[用户] 指令 #1 已受理：task"); }));
    if (!c.while_running) {
      // Stopped while the instruction runs, so the restart has it to report.
      ASSERT_TRUE(wait_until([&] { return ws.logged("[系统] 开始执行指令 #1"); })) << ws.log();
      ASSERT_EQ(interrupt(*daemon).exit_status, 0);
      c.tamper(ws.instructions());
      daemon = ws.launch();
    } else {
      c.tamper(ws.instructions());
    }
    const ProcessResult result = daemon->wait();
    EXPECT_EQ(result.exit_status, 1) << result.err;
    // The reason goes to standard error too, as one line: a service's journal shows it.
    EXPECT_EQ(result.err, c.error.substr(c.error.find(' ') + 1) + "\n");
    std::vector<std::string> lines = ws.log_entries();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{c.error, HALTED}));
    if (c.while_running) {
      EXPECT_EQ(ws.accepted_entries().size(), 1u);  // still current: nothing is lost
    } else {
      // The restart reported the instruction that was running, then halted.
      EXPECT_EQ(lines[lines.size() - 3], "[系统] 指令 #1 因重启中断，未自动重试");
      EXPECT_EQ(lines[lines.size() - 4], ws.start_line());
    }
  }
}

// The whole workspace removed under a running daemon: the file stays missing past its grace,
// and the halt, which output.log can no longer take, is on standard error with the cause of
// the log's failure.
TEST(DaemonWatcherTest, AHaltInARemovedWorkspaceIsNamedOnStandardError) {
  WatcherWorkspace ws;
  auto daemon = ws.start();
  // Once the daemon has written everything of its start-up, nothing writes until the halt.
  ASSERT_TRUE(ws.wait_for([&] {
    const nlohmann::ordered_json status = ws.status();
    return status.is_object() && status.value("state", "") == "idle";
  }));
  std::filesystem::remove_all(ws.workspace());
  const ProcessResult result = daemon->wait(std::chrono::minutes(2));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("\n指令文件消失超过 10 秒，已停机等待人工处理\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(ws.file("output.log")), std::string::npos) << result.err;
}

// A start that wrote the header into a re-created file and was killed before it saved the
// new cursor leaves a file holding exactly the header and a cursor beyond it: the next start
// takes the file as its own, freshly created one.
TEST(DaemonWatcherTest, AHeaderLeftByAnInterruptedCreationIsAdopted) {
  WatcherWorkspace ws;
  auto daemon = ws.launch();
  ASSERT_TRUE(wait_until([&] { return ws.logged(CREATED); })) << daemon->err();
  append_file(ws.instructions(), "task\n---\n");
  ASSERT_TRUE(wait_until([&] { return ws.parsed_state()["instructions"]["offset"] != 236; }));
  ASSERT_EQ(interrupt(*daemon).exit_status, 0);
  replace_file(ws.instructions(), std::string(HEADER));

  daemon = ws.launch();
  ASSERT_TRUE(wait_until([&] { return ws.count_logged(CREATED) == 2; })) << daemon->err();
  append_file(ws.instructions(), "next\n---\n");
  ASSERT_TRUE(wait_until([&] { return ws.logged("[用户] 指令 #2 已受理：next"); }));
  EXPECT_EQ(interrupt(*daemon).exit_status, 0);
  EXPECT_EQ(ws.count_logged("[用户] 指令 #1 已受理：task"), 1u);
}

// A FIFO in the place of output.log is refused at once instead of holding the daemon until
// a reader comes.
TEST(DaemonWatcherTest, AFifoAsTheLogIsAClearErrorNotAFreeze) {
  WatcherWorkspace ws;
  ASSERT_EQ(::mkfifo(ws.file("output.log").c_str(), 0600), 0);
  auto daemon = ws.launch();
  const ProcessResult result = daemon->wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find(ws.file("output.log") + ": not a regular file"), std::string::npos)
      << result.err;
}

// Beyond the file size limit a log entry fails as a whole: the daemon reports the error and
// ends, and the log keeps only complete entries for the next start to follow.
TEST(DaemonWatcherTest, AFileSizeLimitEndsTheDaemonWithItsErrorAndNoCutEntry) {
  WatcherWorkspace ws;
  const std::string earlier = "[2000-01-01 00:00:00] [系统] " + std::string(3000, 'x') + "\n";
  write_file(ws.file("output.log"), earlier);
  auto daemon =
      ws.launch({}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(earlier.size() + 40)});
  const ProcessResult result = daemon->wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << "signal " << result.signal;
  EXPECT_NE(result.err.find("cannot write " + ws.file("output.log")), std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(ws.file("output.log")), earlier);

  daemon = ws.launch();
  ASSERT_TRUE(wait_until([&] { return ws.logged(CREATED); })) << daemon->err();
  EXPECT_EQ(interrupt(*daemon).exit_status, 0);
  EXPECT_EQ(ws.log_entries().at(1), ws.start_line());
}

// Adds the instructions `state` holds (the current one and the queue) to `texts`, by id; an
// id found again with another text is kept in `reused`.
void collect_entries(const nlohmann::ordered_json& state,
                     std::map<std::int64_t, std::string>& texts,
                     std::vector<std::int64_t>& reused) {
  std::vector<nlohmann::ordered_json> entries(state["queue"].begin(), state["queue"].end());
  if (!state["current"].is_null()) entries.push_back(state["current"]);
  for (const nlohmann::ordered_json& entry : entries) {
    const auto [at, added] = texts.emplace(entry["id"].get<std::int64_t>(), entry["text"]);
    if (!added && at->second != entry["text"]) reused.push_back(at->first);
  }
}

// Ten thousand instructions in one append, and the daemon stopped in the middle of their
// intake (or just before or after it): after the restart every one of them has been taken in
// exactly once, under ids that never repeat. A stop between a group's save and its log
// entries leaves them without entries, so the count is the states'.
TEST(DaemonIntakeTest, ALargeAppendIsTakenInOnceAcrossAStop) {
  constexpr int COUNT = 10000;
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"interrupt", SIGINT}, {"kill", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherWorkspace ws;
    auto daemon = ws.start();
    std::string chunk;
    for (int i = 1; i <= COUNT; ++i) chunk += "job-" + std::to_string(i) + "\n---\n";
    append_file(ws.instructions(), chunk);
    // The stop comes once the intake has begun.
    ASSERT_TRUE(wait_until([&] { return ws.log().find("] [用户] 指令 #") != std::string::npos; },
                           DaemonWorkspace::DEADLINE));
    if (c.signal == SIGINT) {
      const ProcessResult result = interrupt(*daemon);
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(ws.log_entries().back(), GOODBYE);
    } else {
      daemon->signal(SIGKILL);
      daemon->wait();
    }
    std::map<std::int64_t, std::string> texts;
    std::vector<std::int64_t> reused;
    collect_entries(ws.saved_state(), texts, reused);

    daemon = ws.launch();
    const auto file_size = static_cast<std::int64_t>(read_file(ws.instructions()).size());
    ASSERT_TRUE(wait_until([&] { return ws.saved_state()["instructions"]["offset"] == file_size; },
                           DaemonWorkspace::DEADLINE))
        << daemon->err();
    EXPECT_EQ(interrupt(*daemon).exit_status, 0);
    collect_entries(ws.saved_state(), texts, reused);
    EXPECT_EQ(reused, std::vector<std::int64_t>{});
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(COUNT));
    std::set<std::string> distinct;
    for (const auto& [id, text] : texts) distinct.insert(text);
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(ws.saved_state()["instruction_seq"], COUNT);
  }
}

// An acceptance that output.log cannot take (a directory in its place, the file size limit as
// a full quota gives it) comes after the instruction was saved with the moved cursor: the
// daemon halts and says why on standard error, and after the repair the instruction runs
// once.
TEST(DaemonIntakeTest, AnAcceptanceTheLogCannotTakeHaltsAndRunsNothingTwice) {
  struct Case {
    const char* name;
    bool size_limit;
  };
  const Case cases[] = {{"a directory in its place", false}, {"the file size limit", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorkspace ws;
    ws.use_fake_engine({{"steps", {fake::result(1)}}});
    const std::string log_path = ws.file("output.log");
    std::vector<std::string> wrapper;
    if (c.size_limit) {
      // Room for the start line and no more: the acceptance entry fails as a whole.
      write_file(log_path, "[2000-01-01 00:00:00] [系统] " + std::string(4000, 'x') + "\n");
      write_file(ws.instructions(), std::string(HEADER));
      const std::size_t start_entry =
          std::string("[2000-01-01 00:00:00] ").size() + ws.start_line().size() + 1;
      const std::size_t room = read_file(log_path).size() + start_entry + 20;
      wrapper = {"/usr/bin/prlimit", "--fsize=" + std::to_string(room)};
    }
    auto daemon = ws.launch({}, wrapper);
    ASSERT_TRUE(wait_until([&] { return ws.logged(ws.start_line()); })) << daemon->err();
    ASSERT_TRUE(wait_until([&] { return ws.saved_state().contains("instructions"); }));
    if (!c.size_limit) {
      std::filesystem::rename(log_path, log_path + ".aside");
      std::filesystem::create_directory(log_path);
    }
    ws.append_instruction("job");
    const ProcessResult halted = daemon->wait(std::chrono::minutes(2));
    EXPECT_EQ(halted.exit_status, 1) << halted.err;
    EXPECT_NE(halted.err.find("无法在 output.log 记录指令 #1 的受理"), std::string::npos)
        << halted.err;
    EXPECT_EQ(ws.saved_state()["queue"].size(), 1u);

    if (!c.size_limit) {
      std::filesystem::remove(log_path);
      std::filesystem::rename(log_path + ".aside", log_path);
    }
    daemon = ws.launch();
    ASSERT_TRUE(ws.wait_done(1)) << daemon->err();
    EXPECT_EQ(interrupt(*daemon).exit_status, 0);
    EXPECT_EQ(ws.engine_starts().size(), 1u);
    EXPECT_EQ(ws.count_starting("[系统] 开始执行指令 #1"), 1u);
    EXPECT_EQ(ws.count_starting("[系统] 开始执行指令 #2"), 0u);
  }
}

// The supervisor on its own: the loop that fails first decides what is passed on, and the
// other loop is cancelled and has finished by then.
TEST(ServeTest, TheFirstFailureIsPassedOnAfterTheOtherLoopFinished) {
  struct Case {
    std::string name;
    bool watcher_fails;
  };
  const Case cases[] = {{"the watcher halts", true}, {"the worker fails", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    bool other_finished = false;
    const LoopFactory failing = [&]() -> asio::awaitable<void> {
      co_await asio::post(io, asio::use_awaitable);
      if (c.watcher_fails) throw WatcherError("halt");
      throw std::runtime_error("worker broke");
    };
    const LoopFactory waiting = [&]() -> asio::awaitable<void> {
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (...) {
        other_finished = true;
        throw;
      }
    };
    std::exception_ptr failure;
    asio::co_spawn(io,
                   _serve(c.watcher_fails ? failing : waiting, c.watcher_fails ? waiting : failing),
                   [&](std::exception_ptr e) {
                     EXPECT_TRUE(other_finished);
                     failure = e;
                   });
    io.run();
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const WatcherError& error) {
      EXPECT_TRUE(c.watcher_fails);
      EXPECT_STREQ(error.what(), "halt");
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(c.watcher_fails);
      EXPECT_STREQ(error.what(), "worker broke");
    }
  }
}

// The daemon pauses an hour between polls here, longer than any wait below: each
// instruction is taken because a file event ended the pause, and started because its
// acceptance woke the worker. The appends wait until the worker has said it is idle, which
// it does after the watcher's first poll, once the file is watched.
TEST(DaemonWatcherTest, FileEventsTakeEachAppendAtOnceAlsoAfterTheFileIsReplaced) {
  DaemonWorkspace ws;
  ws.use_fake_engine({{"steps", {fake::result(1)}}});
  auto daemon = ws.start({"ZERERIR_TEST_POLL_MS=3600000"});
  ASSERT_TRUE(ws.wait_for([&] { return ws.status()["state"] == "idle"; })) << daemon->err();

  ws.append_instruction("one");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  // An editor's save: the file is replaced by rename, then appended to in place.
  replace_file(ws.instructions(), read_file(ws.instructions()) + "two\n---\n");
  ASSERT_TRUE(ws.wait_done(2)) << ws.log();
  ws.append_instruction("three");
  ASSERT_TRUE(ws.wait_done(3)) << ws.log();

  EXPECT_EQ(interrupt(*daemon).exit_status, 0);
  EXPECT_EQ(ws.count_starting("[系统] 开始执行指令 #"), 3u);
  EXPECT_EQ(ws.count_starting("[系统] 无法使用文件事件"), 0u);
}

// Without file events (the test switch takes the path of a watch that cannot be set up) the
// daemon says so once and polls as before.
TEST(DaemonWatcherTest, WithoutFileEventsTheTimedPollsTakeInstructions) {
  DaemonWorkspace ws;
  ws.use_fake_engine({{"steps", {fake::result(1)}}});
  auto daemon = ws.start({"ZERERIR_TEST_NO_FILE_EVENTS=1"});
  const std::string fallback =
      "[系统] 无法使用文件事件（turned off by a test switch），改为每 0.5 秒轮询指令文件";
  ASSERT_TRUE(ws.wait_logged(fallback)) << daemon->err();
  ws.append_instruction("one");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log();
  ws.append_instruction("two");
  ASSERT_TRUE(ws.wait_done(2)) << ws.log();
  EXPECT_EQ(interrupt(*daemon).exit_status, 0);
  EXPECT_EQ(ws.count_logged(fallback), 1u);
}

}  // namespace
