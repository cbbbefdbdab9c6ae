/*
 * Drives a Watcher over a real instructions file in a temporary directory, with a clock that moves
 * only when a test sets it. A typical test changes the file, sets now, calls _poll_once and
 * compares what was handed over, the cursor in memory, the cursor saved on disk and the log. The
 * cursor's offset and digest describe the consumed prefix, and its buffer holds lines read but not
 * yet committed. ensure_initialized runs before the first poll, and a halt arrives as a
 * WatcherError.
 */
#include "intake/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/sha256.h"
#include "recording_events.h"
#include "test_support.h"

using namespace zererir;

namespace {

const std::string HEADER_TEXT(HEADER);
// Offsets in these tests are counted from here: the header takes 236 bytes, and appended text
// starts right after it.
const std::int64_t HEADER_SIZE = static_cast<std::int64_t>(HEADER.size());

// Writes a command as compact text, such as "approve 5 always" or "deny 4 too risky", so that
// expected hand-overs can be written as strings. std::get throws for a command that is neither
// kind.
std::string describe(const Command& command) {
  if (const auto* approve = std::get_if<ApproveCommand>(&command))
    return "approve " + std::to_string(approve->approval_id) + (approve->always ? " always" : "");
  const auto& deny = std::get<DenyCommand>(command);
  return "deny " + std::to_string(deny.approval_id) + " " + deny.reason;
}

// Asks the real file system, not status_override, and throws when the file has no status.
std::int64_t inode_of(const std::string& path) { return file_status(path).value().inode; }

// A workspace with an instructions file, a fake monotonic clock, and callbacks that record
// every hand-over in order: "instruction: TEXT" or "command: approve 3".
class WatcherTest : public ::testing::Test {
 protected:
  // Comes first because the paths and the output below are built from it; members are destroyed in
  // reverse order, so the directory outlives all of them.
  TempDir dir;
  const std::string path = dir.file("instructions.md");
  const std::string state_path = dir.file(".state.json");
  // Shared with the watcher, which moves state.instructions in place; what has reached the disk is
  // read through saved_cursor instead.
  State state;
  Output output{dir.path()};
  RecordingEvents events;
  // Seconds on the fake clock; nothing sleeps, so a ten second wait costs no time.
  double now = 0;
  std::vector<std::string> handed;
  // When set, replaces the real file status (to show what a poll does with a size taken
  // before the file grew).
  std::optional<FileStatus> status_override;
  std::unique_ptr<Watcher> watcher;

  // Builds a watcher on the current state, path and clock, replacing an earlier one, and leaves it
  // uninitialised. The instruction callback saves the state, so a hand-over leaves the moved
  // cursor on disk; the command callback saves nothing.
  Watcher& make(double debounce = 3) {
    watcher = std::make_unique<Watcher>(
        path, state, state_path, output, events, debounce,
        [this](std::vector<std::string> texts) {
          for (const std::string& text : texts) handed.push_back("instruction: " + text);
          state.save(state_path);
        },
        [this](const Command& command) { handed.push_back("command: " + describe(command)); },
        [this] { return now; },
        [this](const std::string& p) {
          // Only the status is faked; the bytes a poll reads still come from the real file.
          return status_override ? status_override : file_status(p);
        });
    return *watcher;
  }

  // A watcher on a file the daemon has just created (offset 236).
  Watcher& make_created(double debounce = 3) {
    Watcher& w = make(debounce);
    w.ensure_initialized();
    return w;
  }

  // The texts of output.log entries as "TAG TEXT", without timestamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(dir.file("output.log")));
    for (std::string line; std::getline(log, line);) {
      // A line such as "[time] [系统] text" is cut at "] [" and at the next "] ", which leaves "系统
      // text"; the search needs each entry to be a single line.
      const std::size_t tag_start = line.find("] [");
      const std::size_t tag_end = line.find("] ", tag_start + 3);
      lines.push_back(line.substr(tag_start + 3, tag_end - tag_start - 3) + " " +
                      line.substr(tag_end + 2));
    }
    return lines;
  }

  // Reads the state file back, so it fails when nothing was saved yet.
  nlohmann::json saved_cursor() const {
    return nlohmann::json::parse(read_file(state_path)).at("instructions");
  }

  // Empties the record as it returns it, so each step sees only its own hand-overs.
  std::vector<std::string> take_handed() { return std::exchange(handed, {}); }

  std::string halt_of(const std::function<void()>& action) {
    return error_message<WatcherError>(action);
  }

  // The message of the halt that ended the watcher; empty while it runs.
  std::string halted;

  // Polls at time `at`, unless the watcher has halted; a halt is kept in `halted`.
  void poll_at(double at) {
    // After a halt the clock and the message stay as they are, so the first halt is the one
    // compared.
    if (!halted.empty()) return;
    now = at;
    halted = halt_of([&] { watcher->_poll_once(); });
  }

  // The daemon stopped and started again: a new watcher on the state as saved.
  void restart() {
    // Only what was saved survives: whatever the old watcher held in memory, such as its deadline,
    // is lost. Its debounce is read before make replaces it.
    state = State::load(state_path);
    make(watcher->debounce);
    halted = halt_of([&] { watcher->ensure_initialized(); });
  }
};

TEST(WatcherHeaderTest, FourLinesOfTheStatedLengths) {
  EXPECT_EQ(HEADER_END.size(), 30u);
  EXPECT_EQ(HEADER.find('\r'), std::string_view::npos);
  std::vector<std::size_t> lengths;
  // Relies on the header ending in a line feed, since a missing one would make find return npos.
  for (std::size_t start = 0; start < HEADER.size();) {
    const std::size_t lf = HEADER.find('\n', start);
    lengths.push_back(lf - start);
    start = lf + 1;
  }
  // Together 232 bytes and four line feeds, which makes the 236 of HEADER; the last line is one
  // shorter than HEADER_END, which includes its line feed.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{31, 101, 71, 29}));
  EXPECT_TRUE(HEADER.starts_with(HEADER_START));
  EXPECT_TRUE(HEADER.ends_with(HEADER_END));
}

// --- ensure_initialized ---

TEST_F(WatcherTest, MissingFileIsCreatedWithHeaderAndTheBufferDropped) {
  // A cursor for another file, with an offset and a buffer: none of it may survive, as it
  // describes bytes that the new file does not have.
  state.instructions = {"/elsewhere/instructions.md", 9, 50, "abc", "old text"};
  make().ensure_initialized();

  EXPECT_EQ(read_file(path), HEADER_TEXT);
  const nlohmann::json cursor = saved_cursor();
  EXPECT_EQ(cursor["path"], path);
  EXPECT_EQ(cursor["inode"], inode_of(path));
  EXPECT_EQ(cursor["offset"], HEADER_SIZE);
  EXPECT_EQ(cursor["sha256"], sha256_hex(HEADER_TEXT));
  EXPECT_EQ(cursor["buffer"], "");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"系统 已创建指令文件并写入说明头"});
}

TEST_F(WatcherTest, EmptyFileResetsTheCursorWarningOnlyWhenSomethingWasHeld) {
  struct Case {
    InstructionsCursor before;
    bool warns;
  };
  // Only an offset above 0 or a waiting buffer counts as something held; a cursor at 0 with the
  // digest of nothing, or one never set, is reset silently.
  const Case cases[] = {
      {{path, 1, 0, sha256_hex(""), ""}, false},
      {{"", 0, 0, "", ""}, false},
      {{path, 1, 236, "abc", ""}, true},
      {{path, 1, 0, sha256_hex(""), "waiting"}, true},
      {{"/other/instructions.md", 1, 40, "abc", "x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.path + " offset " + std::to_string(c.before.offset) + " buffer " +
                 c.before.buffer);
    write_file(path, "");
    std::filesystem::remove(dir.file("output.log"));
    state.instructions = c.before;
    make().ensure_initialized();

    EXPECT_EQ(read_file(path), "");
    const nlohmann::json cursor = saved_cursor();
    EXPECT_EQ(cursor["path"], path);
    EXPECT_EQ(cursor["inode"], inode_of(path));
    EXPECT_EQ(cursor["offset"], 0);
    EXPECT_EQ(cursor["sha256"], sha256_hex(""));
    EXPECT_EQ(cursor["buffer"], "");
    const std::vector<std::string> warning = {"系统 警告：instructions.md 为空，游标与缓冲已归零"};
    EXPECT_EQ(log_lines(), c.warns ? warning : std::vector<std::string>{});
  }
}

TEST_F(WatcherTest, AdoptionSkipsAHeaderAndDropsTheBuffer) {
  struct Case {
    std::string name;
    std::string content;
    std::int64_t offset;
  };
  const std::string end_marker(HEADER_END);
  // A header is skipped only when the file begins with the start marker and the end marker follows
  // with its line feed. What stands between them does not matter, so the bare markers are skipped
  // too; in the other rows reading starts at 0 and the marker lines count as text.
  const Case cases[] = {
      {"own header then text", HEADER_TEXT + "task\n---\n", HEADER_SIZE},
      {"markers only", std::string(HEADER_START) + "\n" + end_marker + "rest",
       static_cast<std::int64_t>(HEADER_START.size() + 1 + end_marker.size())},
      {"no header", "task\n---\n", 0},
      {"start marker not first", " " + HEADER_TEXT, 0},
      {"start marker without end marker", std::string(HEADER_START) + "\ntask\n", 0},
      {"end marker without its LF", std::string(HEADER_START) + "\n<!-- /lumora:instructions -->",
       0},
  };
  for (const Case& c : cases) {
    for (const std::string& cursor_path : {std::string("/moved/instructions.md"), path}) {
      SCOPED_TRACE(c.name + ", cursor path " + cursor_path);
      write_file(path, c.content);
      std::filesystem::remove(dir.file("output.log"));
      // A cursor naming another path, or one that was never set (offset 0, no digest).
      state.instructions = cursor_path == path ? InstructionsCursor{path, 0, 0, "", "kept?"}
                                               : InstructionsCursor{cursor_path, 5, 9, "x", "b"};
      make().ensure_initialized();

      const nlohmann::json cursor = saved_cursor();
      EXPECT_EQ(cursor["path"], path);
      EXPECT_EQ(cursor["inode"], inode_of(path));
      EXPECT_EQ(cursor["offset"], c.offset);
      EXPECT_EQ(cursor["sha256"], sha256_hex(c.content.substr(0, c.offset)));
      EXPECT_EQ(cursor["buffer"], "");
      EXPECT_FALSE(file_exists(dir.file("output.log")));
      EXPECT_EQ(read_file(path), c.content);
    }
  }
}

TEST_F(WatcherTest, AdoptedTextIsReadByTheFirstPoll) {
  write_file(path, "first\n---\n@approve 2\n");
  Watcher& w = make();
  w.ensure_initialized();
  w._poll_once();
  // The command comes after the commit line in the file and is still handed over first.
  EXPECT_EQ(handed, (std::vector<std::string>{"command: approve 2", "instruction: first"}));
}

TEST_F(WatcherTest, ZeroOffsetWithDigestIsVerifiedNotAdopted) {
  write_file(path, HEADER_TEXT);
  // A digest, even that of no bytes, marks the cursor as set; an empty one would mean it never
  // was.
  state.instructions = {path, 1, 0, sha256_hex(""), ""};
  make().ensure_initialized();
  EXPECT_EQ(state.instructions.offset, 0);  // adoption would have skipped the header
  EXPECT_FALSE(file_exists(state_path));
}

TEST_F(WatcherTest, VerificationKeepsTheBufferAndRecordsTheInodeUnsaved) {
  write_file(path, HEADER_TEXT + "more\n");
  // Path, offset and digest match and the inode does not, as after a copy or a rename: the prefix
  // decides, and the new inode waits in memory for the next save.
  state.instructions = {path, 12345, HEADER_SIZE, sha256_hex(HEADER_TEXT), "waiting text"};
  make().ensure_initialized();

  EXPECT_EQ(state.instructions.inode, inode_of(path));
  EXPECT_EQ(state.instructions.offset, HEADER_SIZE);
  EXPECT_EQ(state.instructions.buffer, "waiting text");
  EXPECT_FALSE(file_exists(state_path));
  EXPECT_FALSE(file_exists(dir.file("output.log")));
}

// A start can fall in the middle of a save in place, so a prefix found shorter or changed at
// start halts only when it is still so after REWRITE_GRACE; the start itself saves nothing.
TEST_F(WatcherTest, VerificationLeavesAShortenedOrChangedPrefixToTheGrace) {
  // 236 bytes of header and 9 more, hence the 245 in the halt message.
  const std::string prefix = HEADER_TEXT + "done\n---\n";
  const std::string checksum = "指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机";
  struct Case {
    std::string content;
    std::string halt;
  };
  // The second row is 300 bytes long, so it passes the length check and has to fail on its digest.
  std::vector<Case> cases = {
      {prefix.substr(0, 100), "指令文件变短（100 < 245），疑似被篡改或截断，已停机"},
      {prefix.substr(0, 100) + std::string(200, 'x'), checksum},
  };
  // Flips one bit in each consumed byte in turn, so a change anywhere in the prefix must be
  // noticed; the unread "new" stays intact.
  for (std::size_t position = 0; position < prefix.size(); ++position) {
    std::string altered = prefix + "new\n";
    altered[position] ^= 0x01;
    cases.push_back({altered, checksum});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    write_file(path, c.content);
    state.instructions = {path, 1, static_cast<std::int64_t>(prefix.size()), sha256_hex(prefix),
                          ""};
    now = 0;
    Watcher& w = make();
    EXPECT_EQ(halt_of([&] { w.ensure_initialized(); }), "");
    EXPECT_EQ(halt_of([&] { w._poll_once(); }), "");
    // The grace began at time 0, and a poll exactly REWRITE_GRACE later already halts.
    now = REWRITE_GRACE;
    EXPECT_EQ(halt_of([&] { w._poll_once(); }), c.halt);
    EXPECT_EQ(handed, std::vector<std::string>{});
    EXPECT_FALSE(file_exists(state_path));
  }
}

// --- the debounce, step by step ---

TEST_F(WatcherTest, DebounceWorkedExample) {
  // One step: the text is appended, then a poll runs at that time, and the other fields are what
  // it must leave behind.
  struct Poll {
    double at;
    std::string appended;
    std::string buffer;
    std::optional<double> deadline;
    std::vector<std::string> handed;
  };
  // Complete lines set the deadline to now plus 3: 0.5 gives 3.5, 2.0 gives 5.0, and 2.5 gives
  // 5.5. "write docs" at 3.0 has no line feed, so it neither enters the buffer nor moves 5.5. The
  // poll at 5.5 flushes, joining the buffered "third" and the unfinished line with a line feed.
  const std::vector<Poll> polls = {
      {0.5, "fix the parser\n", "fix the parser", 3.5, {}},
      {1.0, "add a test\n---\n", "", std::nullopt, {"instruction: fix the parser\nadd a test"}},
      {1.5, "@approve 3\n", "", std::nullopt, {"command: approve 3"}},
      {2.0, "step one\n", "step one", 5.0, {}},
      {2.5,
       "step two\n---\nother task\n---\nthird\n",
       "third",
       5.5,
       {"instruction: step one\nstep two", "instruction: other task"}},
      {3.0, "write docs", "third", 5.5, {}},
      {3.5, "", "third", 5.5, {}},
      {4.0, "", "third", 5.5, {}},
      {4.5, "", "third", 5.5, {}},
      {5.0, "", "third", 5.5, {}},
      {5.5, "", "", std::nullopt, {"instruction: third\nwrite docs"}},
  };
  Watcher& w = make_created(3);
  for (const Poll& poll : polls) {
    SCOPED_TRACE("poll at " + std::to_string(poll.at));
    append_file(path, poll.appended);
    now = poll.at;
    w._poll_once();
    EXPECT_EQ(state.instructions.buffer, poll.buffer);
    EXPECT_EQ(w._deadline, poll.deadline);
    EXPECT_EQ(take_handed(), poll.handed);
    EXPECT_EQ(saved_cursor()["buffer"], poll.buffer);
  }
  const std::string content = read_file(path);
  EXPECT_EQ(state.instructions.offset, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(state.instructions.sha256, sha256_hex(content));
}

TEST_F(WatcherTest, DeadlineEvents) {
  struct Case {
    std::string name;
    std::string buffered;  // consumed before, at time 0 (complete lines)
    std::string appended;  // appended before the poll at time 2
    std::optional<double> deadline;
  };
  // The buffered "x" sets the deadline to 3.0 at time 0. At time 2 a complete line, even a
  // command, moves it to 5.0 while text is waiting; an unfinished line starts a count but does not
  // extend one.
  const Case cases[] = {
      {"only commands postpone a waiting commit", "x\n", "@approve 1\n", 5.0},
      {"a line being written does not extend a running count", "x\n", "partial", 3.0},
      {"a line being written starts a count when none runs", "", "partial", 5.0},
      {"commit without remainder unsets", "x\n", "---\n", std::nullopt},
      {"nothing new leaves it", "x\n", "", 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the file and with a fresh state, make_created writes the header again, and each case
    // starts from a cursor at 236.
    std::filesystem::remove(path);
    state = State();
    Watcher& w = make_created(3);
    now = 0;
    append_file(path, c.buffered);
    w._poll_once();
    now = 2;
    append_file(path, c.appended);
    w._poll_once();
    EXPECT_EQ(w._deadline, c.deadline);
  }
}

TEST_F(WatcherTest, ZeroDebounceCommitsAtTheNextPoll) {
  Watcher& w = make_created(0);
  append_file(path, "quick\n");
  now = 0.5;
  // This poll reads the line and sets a deadline of 0.5, which is due by its own clock, but a poll
  // that has taken lines does not flush as well; the next one does.
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{});
  now = 1.0;
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: quick"});
}

// --- consume ---

TEST_F(WatcherTest, CommandsGoFirstAndInstructionsAreSavedWithTheMovedCursorInOneWrite) {
  Watcher& w = make_created();
  // Commands are saved by the gate while the cursor stands before the chunk; the one save
  // of the queue holds the instructions and the cursor after the chunk, so a crash never
  // takes them in twice.
  std::vector<std::string> order;
  // What a crash during each callback would leave on disk, in the order of the calls.
  std::vector<nlohmann::json> saved_during_handover;
  w.on_instructions = [&](std::vector<std::string> texts) {
    for (const std::string& text : texts) order.push_back("instruction: " + text);
    state.save(state_path);
    saved_during_handover.push_back(saved_cursor());
  };
  w.on_command = [&](const Command& command) {
    order.push_back("command: " + describe(command));
    state.save(state_path);
    saved_during_handover.push_back(saved_cursor());
  };
  append_file(path, "a\n---\nb\n@deny 4 too risky\n---\n@approve 5 always\nc\n");
  w._poll_once();

  EXPECT_EQ(order,
            (std::vector<std::string>{"command: deny 4 too risky", "command: approve 5 always",
                                      "instruction: a", "instruction: b"}));
  const std::string content = read_file(path);
  ASSERT_EQ(saved_during_handover.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(saved_during_handover[i]["offset"], HEADER_SIZE);
    EXPECT_EQ(saved_during_handover[i]["sha256"], sha256_hex(HEADER_TEXT));
  }
  EXPECT_EQ(saved_during_handover[2]["offset"], content.size());
  EXPECT_EQ(saved_during_handover[2]["sha256"], sha256_hex(content));
  EXPECT_EQ(saved_during_handover[2]["buffer"], "c");
  // The save inside the hand-over already held the final cursor; no later write was needed to
  // complete it.
  EXPECT_EQ(saved_cursor(), saved_during_handover[2]);
}

TEST_F(WatcherTest, FlushHandsOverWithTheCursorPastTheTailAndNoBuffer) {
  Watcher& w = make_created();
  std::vector<nlohmann::json> saved_during_handover;
  w.on_instructions = [&](std::vector<std::string> texts) {
    for (const std::string& text : texts) handed.push_back(text);
    state.save(state_path);
    saved_during_handover.push_back(saved_cursor());
  };
  append_file(path, "waiting\n");
  now = 0;
  w._poll_once();
  append_file(path, "tail");
  now = 3;
  w._poll_once();

  const std::string content = read_file(path);
  ASSERT_EQ(saved_during_handover.size(), 1u);
  EXPECT_EQ(saved_during_handover[0]["offset"], content.size());
  EXPECT_EQ(saved_during_handover[0]["sha256"], sha256_hex(content));
  EXPECT_EQ(saved_during_handover[0]["buffer"], "");
  EXPECT_EQ(handed, std::vector<std::string>{"waiting\ntail"});
  EXPECT_EQ(saved_cursor()["buffer"], "");
  EXPECT_EQ(saved_cursor()["offset"], content.size());
}

TEST_F(WatcherTest, ChunksAreHandedOverAsTheGrammarSplitsThem) {
  struct Case {
    std::string name;
    std::string earlier;  // consumed by a previous poll
    std::string appended;
    std::vector<std::string> handed;
    std::string buffer;
  };
  // In the second row the waiting "pre" and "a" are closed by the first commit line. The empty
  // segment, the lone commit line and the ideographic blank give nothing, "b" and "c" form one
  // instruction, and "rest" has no commit line and stays in the buffer. In the first row the CRs
  // before a line feed go and the one inside "mid\rdle" stays.
  const Case cases[] = {
      {"CRLF lines lose their CRs; a commit with CRs commits",
       "",
       "x\r\nmid\rdle\r\n---\r\r\n@approve 2\r\n",
       {"command: approve 2", "instruction: x\nmid\rdle"},
       ""},
      {"several commits: the buffer closes first, blank segments are dropped",
       "pre\n",
       "a\n---\n\n---\nb\nc\n---\n---\n  \u3000\n---\nrest\n",
       {"instruction: pre\na", "instruction: b\nc"},
       "rest"},
      {"a commit with nothing before it hands over nothing", "", "---\n---\n", {}, ""},
      {"commands inside an uncommitted instruction apply at once; its lines join",
       "line1\n",
       "@approve 3\nline2\n",
       {"command: approve 3"},
       "line1\nline2"},
      {"a command after the commit of the same chunk still goes first",
       "",
       "task\n---\n@deny 4 no\n",
       {"command: deny 4 no", "instruction: task"},
       ""},
      {"texts are handed over untrimmed",
       "",
       "\n  indented\n\n---\n",
       {"instruction: \n  indented\n"},
       ""},
      {"invalid UTF-8 becomes U+FFFD",
       "",
       "ab\xff\xfe c\xe4\xb8\n---\n",
       {"instruction: ab\uFFFD\uFFFD c\uFFFD"},
       ""},
      {"header lines after the prefix are ordinary text",
       "",
       HEADER_TEXT + "---\n",
       {"instruction: " + HEADER_TEXT.substr(0, HEADER_TEXT.size() - 1)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    state = State();
    Watcher& w = make_created();
    append_file(path, c.earlier);
    w._poll_once();
    take_handed();
    append_file(path, c.appended);
    w._poll_once();
    EXPECT_EQ(take_handed(), c.handed);
    EXPECT_EQ(state.instructions.buffer, c.buffer);
    // Offsets and digests count the raw bytes, CRs and ill-formed bytes included.
    const std::string content = read_file(path);
    EXPECT_EQ(state.instructions.offset, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(state.instructions.sha256, sha256_hex(content));
  }
}

// A large append is read once and handed over in groups, one per poll, each saved with the
// cursor after its last commit line; a restart between groups goes on where the saved
// cursor stands, so every instruction is taken in exactly once.
TEST_F(WatcherTest, ALargeChunkIsHandedOverInGroupsAndARestartTakesTheRestOnce) {
  struct Case {
    std::string name;
    std::size_t instructions;
    std::size_t text_bytes;           // of each instruction
    std::vector<std::size_t> groups;  // instructions handed at each poll
  };
  // Five texts of a third of GROUP_BYTES make groups of three and two; by count, twice the limit
  // plus 7 makes two full groups and a rest of 7.
  const Case cases[] = {
      {"by count", 2 * GROUP_INSTRUCTIONS + 7, 8, {GROUP_INSTRUCTIONS, GROUP_INSTRUCTIONS, 7}},
      // The group ends at the first commit line past GROUP_BYTES.
      {"by bytes", 5, GROUP_BYTES / 3, {3, 2}},
  };
  for (const Case& c : cases) {
    // The restart is tried at every boundary, from before the first poll to after the last group.
    for (std::size_t restart_after = 0; restart_after <= c.groups.size(); ++restart_after) {
      SCOPED_TRACE(c.name + ", restart after poll " + std::to_string(restart_after));
      std::filesystem::remove(path);
      state = State();
      Watcher& first = make_created();
      std::string chunk;
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < c.instructions; ++i) {
        std::string text = "#" + std::to_string(i) + " ";
        // The number at the front keeps the texts distinct, so a lost, repeated or swapped
        // instruction shows in the comparison.
        text.resize(c.text_bytes, 'x');
        chunk += text + "\n---\n";
        expected.push_back("instruction: " + text);
      }
      append_file(path, chunk + "tail\n");
      // Each poll hands over one group and saves the cursor after its last commit line.
      std::size_t handed_so_far = 0;
      std::int64_t offset = HEADER_SIZE;
      for (std::size_t poll = 0; poll < restart_after; ++poll) {
        first._poll_once();
        handed_so_far += c.groups[poll];
        ASSERT_EQ(handed.size(), handed_so_far);
        // Each instruction takes 5 bytes beyond its text: a line feed and the commit line "---"
        // with its own.
        for (std::size_t i = handed_so_far - c.groups[poll]; i < handed_so_far; ++i)
          offset += static_cast<std::int64_t>(c.text_bytes + 5);
        const bool last = poll + 1 == c.groups.size();
        // The last group also takes in "tail" and its line feed, 5 bytes more, and the line then
        // waits in the buffer.
        EXPECT_EQ(saved_cursor()["offset"], offset + (last ? 5 : 0));
        EXPECT_EQ(saved_cursor()["buffer"], last ? "tail" : "");
        // Intake stays pending while groups are left: they have been read, but the saved cursor
        // still stands before them.
        EXPECT_EQ(first._intake_pending(), !last);
      }
      std::vector<std::string> all = take_handed();
      restart();
      ASSERT_EQ(halted, "");
      // The bound ends the loop when instructions go missing, where it would otherwise never
      // finish.
      for (int poll = 0; poll < 5 && all.size() + handed.size() < expected.size(); ++poll)
        watcher->_poll_once();
      EXPECT_FALSE(watcher->_intake_pending());
      const std::vector<std::string> rest = take_handed();
      all.insert(all.end(), rest.begin(), rest.end());
      EXPECT_EQ(all, expected);
      EXPECT_EQ(state.instructions.buffer, "tail");
      EXPECT_EQ(state.instructions.sha256, sha256_hex(read_file(path)));
    }
  }
}

TEST_F(WatcherTest, ALoneCRDoesNotEndALine) {
  Watcher& w = make_created();
  // Without a line feed there is no complete line, so nothing is consumed; the unfinished text
  // only starts the count, 0 plus 3.
  append_file(path, "a\rb\r");
  w._poll_once();
  EXPECT_EQ(state.instructions.offset, HEADER_SIZE);
  EXPECT_EQ(state.instructions.buffer, "");
  EXPECT_EQ(w._deadline, 3.0);
}

TEST_F(WatcherTest, AConsumeTakesLinesThatArrivedAfterItsStatusCheck) {
  Watcher& w = make_created();
  append_file(path, "one\ntwo\n---\nthr");
  // The status reports 2 new bytes, but the consume goes by what it reads and takes the lines up
  // to the last line feed: 4 + 4 + 4 = 12 bytes, leaving "thr".
  status_override = FileStatus{HEADER_SIZE + 2, inode_of(path)};
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: one\ntwo"});
  EXPECT_EQ(state.instructions.offset, HEADER_SIZE + 12);
  EXPECT_EQ(state.instructions.sha256, sha256_hex(read_file(path).substr(0, HEADER_SIZE + 12)));
}

TEST_F(WatcherTest, AConsumeHaltsWhenThePrefixStaysChanged) {
  Watcher& w = make_created();
  std::string content = read_file(path);
  // Byte 40 lies in the second header line, well inside the consumed prefix; the new line after it
  // must not be taken in.
  content[40] = 'X';
  write_file(path, content + "new\n");
  EXPECT_EQ(halt_of([&] { w._poll_once(); }), "");
  now = REWRITE_GRACE;
  EXPECT_EQ(halt_of([&] { w._poll_once(); }),
            "指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机");
  EXPECT_EQ(handed, std::vector<std::string>{});
  EXPECT_EQ(saved_cursor()["offset"], HEADER_SIZE);
}

// --- flush ---

TEST_F(WatcherTest, FlushTakesTheTailWholeAsText) {
  struct Case {
    std::string name;
    std::string buffered;  // complete lines consumed at time 0
    std::string late;      // appended just before the deadline poll
    std::vector<std::string> handed;
  };
  // At the deadline the unread tail is joined to the buffer without looking for commands or commit
  // lines, so "x" followed by "---" and "@approve 1" becomes one instruction. A blank text is not
  // handed over, yet the cursor still moves past it.
  const Case cases[] = {
      {"a command without final LF is text", "", "@approve 5", {"instruction: @approve 5"}},
      {"lines arriving as the deadline runs out are not parsed",
       "x\n",
       "---\n@approve 1\n",
       {"instruction: x\n---\n@approve 1\n"}},
      {"the tail keeps its CRs", "", "tail\r", {"instruction: tail\r"}},
      {"a blank text is dropped", "", " \u3000", {}},
      {"the buffer alone is committed", "only\n", "", {"instruction: only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    state = State();
    Watcher& w = make_created();
    now = 0;
    append_file(path, c.buffered);
    w._poll_once();
    append_file(path, c.late);
    if (c.buffered.empty()) w._poll_once();  // the partial line starts the count
    now = 3;
    w._poll_once();
    EXPECT_EQ(take_handed(), c.handed);
    const std::string content = read_file(path);
    EXPECT_EQ(saved_cursor()["offset"], content.size());
    EXPECT_EQ(saved_cursor()["sha256"], sha256_hex(content));
    EXPECT_EQ(saved_cursor()["buffer"], "");
    EXPECT_EQ(w._deadline, std::nullopt);
  }
}

TEST_F(WatcherTest, FlushTakesNothingBeyondItsOwnStatusCheck) {
  Watcher& w = make_created();
  append_file(path, "abc");
  w._poll_once();  // deadline 3
  append_file(path, "def");
  // The status shows 4 of the 6 bytes, and unlike a consume the flush stops there: "abcd" is
  // handed over, and "ef" stays unread.
  status_override = FileStatus{HEADER_SIZE + 4, inode_of(path)};
  now = 3;
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: abcd"});
  EXPECT_EQ(state.instructions.offset, HEADER_SIZE + 4);
  EXPECT_EQ(state.instructions.sha256, sha256_hex(read_file(path).substr(0, HEADER_SIZE + 4)));

  // The rest of that line is read as the start of a new line.
  status_override.reset();
  append_file(path, "\n---\n");
  now = 3.5;
  w._poll_once();
  EXPECT_EQ(handed, (std::vector<std::string>{"instruction: abcd", "instruction: ef"}));
}

// --- truncation, replacement, disappearance ---

TEST_F(WatcherTest, Truncation) {
  struct Case {
    std::string name;
    std::int64_t keep;  // bytes left in the file; -1 keeps exactly the consumed prefix
    std::string halt;
    std::vector<std::string> log;
    std::int64_t offset_after;
  };
  const std::int64_t consumed = HEADER_SIZE + 5;  // the header and "text\n"
  const Case cases[] = {
      {"back to exactly the consumed prefix is silent", -1, "", {}, consumed},
      {"into the consumed prefix halts",
       100,
       "指令文件变短（100 < 241），疑似被篡改或截断，已停机",
       {},
       consumed},
      {"to zero resets with a warning",
       0,
       "",
       {"系统 警告：instructions.md 为空，游标与缓冲已归零"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(dir.file("output.log"));
    state = State();
    // With a debounce of 10 the buffered "text" is still waiting at the last poll, so no flush
    // mixes with the truncation.
    Watcher& w = make(10);
    w.ensure_initialized();
    std::filesystem::remove(dir.file("output.log"));
    append_file(path, "text\n");
    w._poll_once();  // buffer "text", deadline 10
    append_file(path, "unfinished");
    now = 1;
    w._poll_once();
    const std::string content = read_file(path);
    // Rewrites the same file in place. For -1 the cut drops only "unfinished", which was never
    // consumed, so the prefix still matches and the poll stays silent.
    write_file(path, content.substr(0, c.keep < 0 ? consumed : c.keep));
    // A shortened file is given the time of a save in place before it counts as tampering.
    now = 1.5;
    EXPECT_EQ(halt_of([&] { w._poll_once(); }), "");
    now = 1.5 + REWRITE_GRACE;
    EXPECT_EQ(halt_of([&] { w._poll_once(); }), c.halt);
    EXPECT_EQ(log_lines(), c.log);
    // A halt leaves the saved cursor at 241; only emptying the file moves it back to 0.
    EXPECT_EQ(saved_cursor()["offset"], c.offset_after);
    EXPECT_EQ(handed, std::vector<std::string>{});
  }
}

TEST_F(WatcherTest, EmptiedFileDropsTheBufferAndRemembersTheConsumedPrefix) {
  Watcher& w = make_created();
  append_file(path, "dropped\n");
  w._poll_once();
  const std::string content = read_file(path);
  write_file(path, "");
  w._poll_once();
  EXPECT_EQ(w._deadline, std::nullopt);
  const nlohmann::json cursor = saved_cursor();
  EXPECT_EQ(cursor["offset"], 0);
  EXPECT_EQ(cursor["buffer"], "");
  EXPECT_EQ(cursor["sha256"], sha256_hex(""));
  // before_reset keeps what the zeroed cursor lost, so the same content can be recognised if it is
  // written back and reading can go on with the buffer restored.
  EXPECT_EQ(cursor["before_reset"], (nlohmann::json{{"offset", content.size()},
                                                    {"sha256", sha256_hex(content)},
                                                    {"buffer", "dropped"},
                                                    {"head", HEADER_TEXT}}));
}

// A state file edited by hand may remember nothing: the file is then read as it is instead
// of being waited for for ever.
TEST_F(WatcherTest, ARememberedCursorWithoutAConsumedPrefixIsDropped) {
  write_file(path, "task\n---\n");
  state.instructions = {path, 1, 0, sha256_hex(""), "", CursorBeforeReset{0, "", "", ""}};
  Watcher& w = make();
  w.ensure_initialized();
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: task"});
  EXPECT_FALSE(saved_cursor().contains("before_reset"));
}

TEST_F(WatcherTest, AnEmptyFileWithNothingHeldIsLeftAloneAndKeepsTheDeadline) {
  write_file(path, "");
  Watcher& w = make();
  w.ensure_initialized();
  // An unfinished line sets the deadline but moves no cursor, so nothing counts as held when the
  // file is emptied.
  append_file(path, "partial");
  w._poll_once();
  ASSERT_EQ(w._deadline, 3.0);
  write_file(path, "");
  std::filesystem::remove(state_path);
  w._poll_once();
  EXPECT_EQ(w._deadline, 3.0);
  EXPECT_FALSE(file_exists(state_path));
  EXPECT_FALSE(file_exists(dir.file("output.log")));

  // Bytes arriving after the vanished text's deadline are flushed unparsed.
  append_file(path, "@approve 1\n");
  now = 3.5;
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: @approve 1\n"});
}

TEST_F(WatcherTest, AReplacedFileWithTheSamePrefixIsAcceptedSilently) {
  Watcher& w = make_created();
  const std::int64_t old_inode = inode_of(path);
  // An editor writes a new file and renames it over the old one; the old one stays open
  // here so the new file cannot reuse its inode.
  std::ifstream keep_old_inode(path);
  write_file(dir.file("new.md"), HEADER_TEXT + "edited\n---\n");
  std::filesystem::rename(dir.file("new.md"), path);
  ASSERT_NE(inode_of(path), old_inode);

  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: edited"});
  EXPECT_EQ(saved_cursor()["inode"], inode_of(path));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"系统 已创建指令文件并写入说明头"});
}

TEST_F(WatcherTest, AReplacedFileWithAnotherPrefixHalts) {
  Watcher& w = make_created();
  // Longer than the consumed 236 bytes, so the digest and not the length causes the halt.
  write_file(dir.file("new.md"), "<!-- something else entirely, longer than the header -->\n" +
                                     std::string(200, 'x') + "\n");
  std::filesystem::rename(dir.file("new.md"), path);
  EXPECT_EQ(halt_of([&] { w._poll_once(); }), "");
  now = REWRITE_GRACE;
  EXPECT_EQ(halt_of([&] { w._poll_once(); }),
            "指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机");
}

// What an editor, a person or a restart may do to the file after instructions were consumed:
// nothing consumed is handed over again, a save in place never halts, a history that comes
// back changed halts, and a real new start is read from byte 0. Each case runs from the same
// start (two instructions handed over, "waiting" buffered) and ends with "third" committed.
TEST_F(WatcherTest, EmptiedRewrittenOrReplacedFilesNeverHandAConsumedByteOverTwice) {
  const std::string aside = dir.file("aside.md");
  // Moving the file keeps its inode and content, so putting it back restores exactly what was
  // there.
  const auto move_aside = [&] { std::filesystem::rename(path, aside); };
  const auto move_back = [&] {
    std::filesystem::remove(path);
    std::filesystem::rename(aside, path);
  };
  std::string content;  // the file before the disturbance
  const auto edited = [&] {
    std::string history = content;
    // The length stays the same, so only the digest can tell the edited history from the old one.
    history[HEADER_SIZE] = 'F';  // "first" becomes "First"
    return history;
  };
  // Three lines of text and two commit lines, 6 + 4 + 7 + 4 + 8 = 29 bytes, so 265 in all.
  const std::int64_t consumed = HEADER_SIZE + 29;
  const std::string empty_warning = "系统 警告：instructions.md 为空，游标与缓冲已归零";
  const std::string resumed =
      "系统 指令文件清空后又写回了已消费的内容，从偏移 " + std::to_string(consumed) + " 处继续读取";
  // Expected when the file, after being emptied, holds for longer than the grace a text that
  // begins like the consumed one and is shorter, such as 60 of 265 bytes.
  const auto waiting_notice = [&](std::int64_t size) {
    return "系统 指令文件清空后写回的内容与已消费的内容开头相同（" + std::to_string(size) + " < " +
           std::to_string(consumed) +
           "），等待写满已消费的部分后再继续读取；如要重新开始，请停止守护进程并删除 "
           "instructions.md";
  };
  const std::string checksum = "指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机";
  // "waiting" in front shows that the buffer came back along with the cursor; without it "third"
  // would stand alone.
  const std::vector<std::string> third = {"instruction: waiting\nthird"};

  struct Case {
    std::string name;
    std::function<void()> disturb;  // from time 0.5 on; polls and restarts as it goes
    std::vector<std::string> handed;
    std::vector<std::string> log;
    std::string halt;
  };
  // The lambdas capture content by reference, so they see the file as it stood after the setup of
  // their own case, not when the table was built.
  const Case cases[] = {
      {"emptied, then the same bytes at once",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         write_file(path, content);
       },
       third,
       {empty_warning, resumed},
       ""},
      {"emptied, an interrupt, then the same bytes",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         restart();
         poll_at(1.0);
         write_file(path, content);
       },
       third,
       {empty_warning, resumed},
       ""},
      {"emptied, then a kill while the same bytes were half written back",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         // The watcher is replaced while 100 of 265 bytes are back; the remembered prefix is saved
         // with the state, so the new one waits for the rest.
         write_file(path, content.substr(0, 100));
         poll_at(1.0);
         restart();
         poll_at(1.5);
         write_file(path, content);
       },
       third,
       {empty_warning, resumed},
       ""},
      {"emptied while stopped, a start on the empty file, then the same bytes",
       [&] {
         write_file(path, "");
         // Here the start itself, not a poll, finds the empty file and has to remember the old
         // cursor.
         restart();
         poll_at(0.5);
         write_file(path, content);
       },
       third,
       {empty_warning, resumed},
       ""},
      {"emptied, then the same bytes written back slower than the grace",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         write_file(path, content.substr(0, 60));
         // Waiting beyond the grace gives a notice, not a halt, since a shorter text that matches
         // may still grow. The notice comes once, with the size 60, and is not repeated at 200.
         for (double at : {1.0, 1.5, 2.0, 2.5, 3.0}) poll_at(at);
         write_file(path, content.substr(0, 200));
         for (double at : {3.5, 4.0}) poll_at(at);
         write_file(path, content);
       },
       third,
       {empty_warning, waiting_notice(60), resumed},
       ""},
      {"emptied, then the history written back with an edited line",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         write_file(path, edited());
       },
       {},
       {empty_warning},
       checksum},
      {"emptied while stopped, then the history written back with an edited line",
       [&] {
         write_file(path, "");
         restart();
         poll_at(0.5);
         write_file(path, edited());
       },
       {},
       {empty_warning},
       checksum},
      {"emptied, then the old header with less new text: waited for, never read",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         // These 236 + 8 = 244 bytes begin like the old file and stay below 265, so they cannot be
         // told from an unfinished write and are left unread. The 10 bytes of "third" added later
         // make 254, which is still too short.
         write_file(path, HEADER_TEXT + "new\n---\n");
         for (double at : {1.0, 1.5, 2.0, 2.5, 3.0}) poll_at(at);
       },
       {},
       {empty_warning, waiting_notice(HEADER_SIZE + 8)},
       ""},
      {"emptied, then a new start that does not begin like the old file",
       [&] {
         write_file(path, "");
         poll_at(0.5);
         // The first bytes differ from the old file, so it is read from 0 and the remembered
         // buffer is dropped: "third" comes without "waiting".
         write_file(path, "new\n---\n");
       },
       {"instruction: new", "instruction: third"},
       {empty_warning},
       ""},
      {"a save in place caught half-written, completed within the grace",
       [&] {
         write_file(path, content.substr(0, 100));
         for (double at : {0.5, 1.0}) poll_at(at);
         write_file(path, content);
       },
       third,
       {},
       ""},
      {"a consume that reads the prefix short after the status check saw it whole",
       [&] {
         write_file(path, content.substr(0, 100));
         // The status claims 275 bytes while the file has 100, so the short read is met inside the
         // consume and must count as a save in progress too.
         status_override = FileStatus{consumed + 10, inode_of(path)};
         poll_at(0.5);
         status_override.reset();
         write_file(path, content);
       },
       third,
       {},
       ""},
      {"a flush that reads the prefix short after the status check saw it whole",
       [&] {
         write_file(path, content.substr(0, 100));
         // The same short read, now in the flush: after 10 the buffer is due, and it must be kept
         // until the prefix can be verified.
         status_override = FileStatus{consumed + 4, inode_of(path)};
         poll_at(10.5);  // the deadline has passed
         status_override.reset();
         write_file(path, content + "tail");
         poll_at(11.0);
       },
       {"instruction: waiting\ntail", "instruction: third"},
       {},
       ""},
      {"a restart in the middle of a save in place",
       [&] {
         write_file(path, content.substr(0, 100));
         restart();
         poll_at(0.5);
         write_file(path, content);
       },
       third,
       {},
       ""},
      {"a history byte changed while a tail waits for the flush",
       [&] {
         // Without a line feed the tail stays unread, so the flush at 10.5 is the step that has to
         // notice the edited byte.
         append_file(path, "tail");
         poll_at(1.0);
         write_file(path, edited() + "tail");
         poll_at(10.5);  // the deadline has passed
       },
       {},
       {},
       checksum},
      {"a changed prefix that stays",
       [&] { write_file(path, "x" + content.substr(1)); },
       {},
       {},
       checksum},
      {"a shortened file that stays",
       [&] {
         write_file(path, content.substr(0, 100));
         for (double at : {0.5, 1.0, 1.5, 2.0, 2.5}) poll_at(at);
       },
       {},
       {},
       "指令文件变短（100 < " + std::to_string(consumed) + "），疑似被篡改或截断，已停机"},
      {"a FIFO for two seconds",
       [&] {
         move_aside();
         // Opening a FIFO that has no writer normally blocks, so a poll that opened it that way
         // would hang here.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         for (double at : {0.5, 1.0, 1.5, 2.0}) poll_at(at);
         move_back();
       },
       third,
       {},
       ""},
      {"a link to /dev/null for two seconds",
       [&] {
         move_aside();
         // /dev/null reads as empty, yet it must not count as an emptied file: no warning may be
         // logged.
         std::filesystem::create_symlink("/dev/null", path);
         for (double at : {0.5, 1.0, 1.5, 2.0}) poll_at(at);
         move_back();
       },
       third,
       {},
       ""},
      {"a directory for two seconds",
       [&] {
         move_aside();
         std::filesystem::create_directory(path);
         for (double at : {0.5, 1.0, 1.5, 2.0}) poll_at(at);
         move_back();
       },
       third,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : {path, aside, dir.file("output.log"), state_path})
      std::filesystem::remove_all(name);
    state = State();
    now = 0;
    halted.clear();
    // The debounce of 10 keeps "waiting" in the buffer through the disturbance; it falls due at
    // 10, which the flush cases step past.
    make_created(10);
    std::filesystem::remove(dir.file("output.log"));
    append_file(path, "first\n---\nsecond\n---\nwaiting\n");  // 29 bytes
    watcher->_poll_once();
    ASSERT_EQ(take_handed(),
              (std::vector<std::string>{"instruction: first", "instruction: second"}));
    content = read_file(path);

    c.disturb();
    append_file(path, "third\n---\n");
    const double last = now;
    // Polls go on past the grace, so a change that stays has time to halt; after a halt poll_at
    // does nothing.
    for (double at = last + 0.5; at <= last + REWRITE_GRACE + 0.5; at += 0.5) poll_at(at);

    EXPECT_EQ(halted, c.halt);
    EXPECT_EQ(take_handed(), c.handed);
    EXPECT_EQ(log_lines(), c.log);
    // A pending reset is saved while it lasts and gone once it is settled.
    EXPECT_EQ(saved_cursor().contains("before_reset"), state.instructions.before_reset.has_value());
  }
}

TEST_F(WatcherTest, MissingFileGrace) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, bool>> polls;  // time, whether the file exists then
    bool halts;
  };
  const std::string missing = "指令文件消失超过 10 秒，已停机等待人工处理";
  // The count runs from the first miss and halts only above 10: from 1 to 11 is 10.0, to 11.5 is
  // 10.5. Seeing the file at 10.5 clears it, so the next miss at 11 allows polls up to 21.
  const Case cases[] = {
      {"missing exactly 10.0 s is not enough", {{1, false}, {11, false}}, false},
      {"missing longer halts", {{1, false}, {11, false}, {11.5, false}}, true},
      {"the first miss only records the time", {{1, false}}, false},
      {"a file back in time resets the count",
       {{1, false}, {10.5, true}, {11, false}, {21, false}},
       false},
      {"the count restarts at the next miss",
       {{1, false}, {10.5, true}, {11, false}, {21.5, false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    state = State();
    Watcher& w = make_created();
    const std::string content = read_file(path);
    std::string halt;
    for (const auto& [at, exists] : c.polls) {
      if (exists) {
        write_file(path, content);
      } else {
        std::filesystem::remove(path);
      }
      now = at;
      halt = halt_of([&] { w._poll_once(); });
      if (!halt.empty()) break;
    }
    EXPECT_EQ(halt, c.halts ? missing : "");
  }
}

TEST_F(WatcherTest, NothingIsFlushedWhileTheFileIsMissing) {
  Watcher& w = make_created();
  append_file(path, "waiting\n");
  w._poll_once();
  const std::string content = read_file(path);
  std::filesystem::remove(path);
  // The deadline of 3 has been reached at each of these, but the buffer is kept until the file is
  // back; 9 is still within 10 seconds of the first miss.
  for (double at : {3.0, 5.0, 8.0}) {
    now = at;
    w._poll_once();
  }
  EXPECT_EQ(handed, std::vector<std::string>{});
  EXPECT_EQ(saved_cursor()["buffer"], "waiting");
  write_file(path, content);
  now = 9;
  w._poll_once();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: waiting"});
}

// --- run ---

TEST_F(WatcherTest, RunAnnouncesARestoredBufferAndArmsTheDeadline) {
  struct Case {
    double debounce;
    std::string buffer;
    std::string notice;
  };
  // Lengths are in bytes, so "中文a" is 3 + 3 + 1 = 7. Seconds are written with at most six
  // significant digits and an exponent for very large or small values, so 1234567 becomes
  // 1.23457e+06.
  const Case cases[] = {
      {3, "abc", "恢复未提交指令缓冲 3 字节，静置 3 秒后自动提交"},
      {2.5, "中文a", "恢复未提交指令缓冲 7 字节，静置 2.5 秒后自动提交"},
      {0.25, "x", "恢复未提交指令缓冲 1 字节，静置 0.25 秒后自动提交"},
      {1e-05, "x", "恢复未提交指令缓冲 1 字节，静置 1e-05 秒后自动提交"},
      {1234567, "x", "恢复未提交指令缓冲 1 字节，静置 1.23457e+06 秒后自动提交"},
      {0, "x", "恢复未提交指令缓冲 1 字节，静置 0 秒后自动提交"},
      {100000, "x", "恢复未提交指令缓冲 1 字节，静置 100000 秒后自动提交"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    std::filesystem::remove(path);
    std::filesystem::remove(dir.file("output.log"));
    write_file(path, HEADER_TEXT);
    state = State();
    state.instructions = {path, 1, HEADER_SIZE, sha256_hex(HEADER_TEXT), c.buffer};
    Watcher& w = make(c.debounce);
    w.ensure_initialized();
    // A clock away from 0 shows that the count starts when run begins: 100 + 3 = 103.
    now = 100;
    asio::io_context io;
    asio::co_spawn(io, w.run(), asio::detached);
    io.poll();  // runs up to the first pause
    EXPECT_EQ(log_lines(), std::vector<std::string>{"系统 " + c.notice});
    // A debounce of 0 makes the deadline due at once, and the first poll inside run already
    // commits the buffer.
    if (c.debounce > 0) {
      EXPECT_EQ(w._deadline, 100 + c.debounce);
      EXPECT_EQ(take_handed(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(take_handed(), std::vector<std::string>{"instruction: x"});  // the first poll
    }
  }
}

TEST_F(WatcherTest, RunPollsAtOnceWithoutANotice) {
  Watcher& w = make_created();
  append_file(path, "go\n---\n");
  // Set by hand, so that the commit without remainder has a deadline to clear; with an empty
  // buffer run announces nothing.
  w._deadline = 1.0;
  asio::io_context io;
  asio::co_spawn(io, w.run(), asio::detached);
  io.poll();
  EXPECT_EQ(handed, std::vector<std::string>{"instruction: go"});
  EXPECT_EQ(w._deadline, std::nullopt);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"系统 已创建指令文件并写入说明头"});
}

}  // namespace
