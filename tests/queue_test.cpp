/*
 * Runs the task queue against real files in a temporary directory and checks what each change
 * leaves behind: the state loaded back from disk, the parsed log entries and the events told to a
 * listener. The fixture's queue works on the fixture's own state object, so a test can set the
 * queue or the current entry directly and then call the queue. The tests fix one order of effects:
 * a change is saved before it is logged, and a change whose save fails is neither logged nor told.
 * A directory placed at a file's path is how the tests make that file's write fail.
 */
#include "record/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/halt.h"
#include "recording_events.h"
#include "test_support.h"

using namespace zererir;

namespace {

// One output.log entry without its timestamp.
struct LogEntry {
  std::string tag;
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

// Lives in the same namespace as LogEntry so that GoogleTest finds it by argument-dependent
// lookup; a failed comparison then shows the entry as text and not as raw bytes. The `<< c.entry`
// messages below need it too.
std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
  return out << "[" << entry.tag << "] " << entry.text;
}

class TaskQueueTest : public ::testing::Test {
 protected:
  // Entries are "[YYYY-MM-DD HH:MM:SS] [tag] text"; the timestamp has a fixed width.
  std::vector<LogEntry> log_entries() const {
    std::vector<LogEntry> entries;
    // A log that was never created counts as no entries, so tests can expect an empty result
    // without caring whether the file exists.
    if (!file_exists(output.log_path)) return entries;
    const std::string log = read_file(output.log_path);
    std::size_t start = 0;
    while (start < log.size()) {
      // On a last line without a newline, `end` is npos; the oversized length is then clamped by
      // substr to the rest of the text, and the next line ends the loop.
      const std::size_t end = log.find('\n', start);
      const std::string line = log.substr(start, end - start);
      start = end == std::string::npos ? log.size() : end + 1;
      // In "[2024-01-02 03:04:05] [系统] x" the separator "] [" is at 20, so the tag starts at 23;
      // its two characters take six bytes, the closing "] " is at 29 and the text starts at 31.
      // Searching from the tag's start keeps brackets inside the text out of the split. Each line
      // must hold both separators.
      const std::size_t tag_start = line.find("] [") + 3;
      const std::size_t tag_end = line.find("] ", tag_start);
      entries.push_back({line.substr(tag_start, tag_end - tag_start), line.substr(tag_end + 2)});
    }
    return entries;
  }

  // Reads the file afresh, so an assertion on the result is about what was saved and not about
  // what memory holds.
  State saved_state() const { return State::load(state_path); }

  // Members are built in declaration order: the paths and the output need `dir`, and the queue
  // needs all the others, so `dir` stays first and `queue` last.
  TempDir dir;
  const std::string state_path = dir.file(".state.json");
  State state;
  Output output{dir.path()};
  RecordingEvents events;
  TaskQueue queue{state, state_path, output, events};
};

TEST_F(TaskQueueTest, PushNumbersAcrossReloadAndSavesBeforeLogging) {
  EXPECT_EQ(queue.push("first"), 1);
  EXPECT_EQ(queue.push("second"), 2);

  // The second queue gets its own State from the file, as after a restart. It can only continue at
  // 3 if the counter itself was saved with the entries.
  State reloaded = State::load(state_path);
  TaskQueue next_queue(reloaded, state_path, output, events);
  EXPECT_EQ(next_queue.push("third"), 3);

  EXPECT_EQ(saved_state().queue,
            (std::vector<QueueEntry>{{1, "first"}, {2, "second"}, {3, "third"}}));
  // Both queues write to the same log, and the second one appends: the first two entries are still
  // there.
  EXPECT_EQ(log_entries(), (std::vector<LogEntry>{{"用户", "指令 #1 已受理：first"},
                                                  {"用户", "指令 #2 已受理：second"},
                                                  {"用户", "指令 #3 已受理：third"}}));
}

TEST_F(TaskQueueTest, PreviewsShowTheFirstLineCutAtSixtyCharacters) {
  const std::string sixty(60, 'x');
  const std::string fifty_seven(57, 'x');
  // Each of these characters takes three bytes in UTF-8, so 61 of them are 183 bytes. The pair
  // shows that the limit counts characters; a cut counted in bytes would leave far fewer.
  std::string han_sixty_one;
  for (int i = 0; i < 61; ++i) han_sixty_one += "字";
  std::string han_fifty_seven;
  for (int i = 0; i < 57; ++i) han_fifty_seven += "字";
  struct Case {
    std::string text;
    std::string preview;
  };
  // Sixty characters stay whole, while 61 become the first 57 and an ellipsis. Besides \n, the
  // first line also ends at \r, \v, U+0085 and U+2028, and a text that begins with a line break
  // has an empty preview. In the last case the long second line adds no ellipsis, since only the
  // first line is measured.
  const Case cases[] = {
      {sixty, sixty},
      {sixty + "x", fifty_seven + "…"},
      {han_sixty_one, han_fifty_seven + "…"},
      {"", ""},
      {"\nsecond line", ""},
      {"first\r\nsecond", "first"},
      {"first\rsecond", "first"},
      {"a\u2028b", "a"},
      {"a\u0085b", "a"},
      {"a\vb", "a"},
      {"first\n" + sixty + "yyy", "first"},
  };
  for (const Case& c : cases) {
    // The cases share one queue, so the ids go on rising and `back()` is the entry just pushed.
    const std::int64_t id = queue.push(c.text);
    EXPECT_EQ(log_entries().back(),
              (LogEntry{"用户", "指令 #" + std::to_string(id) + " 已受理：" + c.preview}))
        << c.text;
    EXPECT_EQ(queue.pending_snapshot().back(), c.preview) << c.text;
    EXPECT_EQ(saved_state().queue.back().text, c.text) << "the whole text is queued";
  }
}

// A terminal that follows the log is not driven by an instruction's text; status.json, which
// is JSON, shows it as it is.
TEST_F(TaskQueueTest, AcceptanceEntryEscapesControlCharacters) {
  const std::string text = "\x1b[2J\x1b]0;title\x07 tab\there";
  const std::int64_t id = queue.push(text);
  EXPECT_EQ(log_entries().back(),
            (LogEntry{"用户", "指令 #" + std::to_string(id) +
                                  " 已受理：\\u001b[2J\\u001b]0;title\\u0007 tab\there"}));
  // Only the log entry is escaped; the snapshot returns the control characters unchanged.
  EXPECT_EQ(queue.pending_snapshot().back(), text);
}

TEST_F(TaskQueueTest, PopTakesTheFrontAsCurrent) {
  // Filling the state directly bypasses push and its log entries, so the empty log at the end
  // shows that pop itself writes none.
  for (std::int64_t id : {4, 5, 6}) state.queue.push_back({id, "task " + std::to_string(id)});
  EXPECT_EQ(queue.pop(), (QueueEntry{4, "task 4"}));
  // Entry 4 has left the queue and become current in one saved document, so the file holds it in
  // exactly one place.
  const State saved = saved_state();
  EXPECT_EQ(saved.current, (QueueEntry{4, "task 4"}));
  EXPECT_EQ(saved.queue, (std::vector<QueueEntry>{{5, "task 5"}, {6, "task 6"}}));
  EXPECT_EQ(queue.pending_snapshot(), (std::vector<std::string>{"task 5", "task 6"}));
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(TaskQueueTest, PopOnAnEmptyQueueIsRefused) {
  EXPECT_THROW(queue.pop(), std::logic_error);
  // The refusal comes before any save: nothing else in this test writes the state file, so a file
  // here could only come from pop.
  EXPECT_FALSE(file_exists(state_path));
}

TEST_F(TaskQueueTest, EmptyLooksAtWaitingEntriesOnly) {
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.pending_snapshot().empty());
  queue.push("one");
  EXPECT_FALSE(queue.empty());
  queue.pop();
  EXPECT_TRUE(queue.empty()) << "an instruction in progress is not waiting";
  EXPECT_TRUE(queue.pending_snapshot().empty());
}

TEST_F(TaskQueueTest, FinishingClearsCurrentThenLogs) {
  struct Case {
    // A callable lets one table run finishing methods that differ in name and arguments.
    std::function<void(TaskQueue&)> finish;
    LogEntry entry;
  };
  const Case cases[] = {
      {[](TaskQueue& q) { q.mark_done(3); }, {"系统", "指令 #3 完成"}},
      {[](TaskQueue& q) { q.mark_done(3, "（共 2 轮）"); }, {"系统", "指令 #3 完成（共 2 轮）"}},
      {[](TaskQueue& q) { q.mark_failed(4, "审批超时"); }, {"错误", "指令 #4 失败：审批超时"}},
      {[](TaskQueue& q) { q.mark_interrupted(7, "重启"); },
       {"系统", "指令 #7 因重启中断，未自动重试"}},
  };
  for (const Case& c : cases) {
    // The id only serves the message: current is cleared whatever it holds.
    state.current = QueueEntry{99, "running"};
    state.queue = {{100, "waiting"}};
    c.finish(queue);
    EXPECT_EQ(log_entries().back(), c.entry);
    const State saved = saved_state();
    // The loaded copy shows that the cleared current was saved, and the next check that the
    // waiting entry 100 was left alone.
    EXPECT_EQ(saved.current, std::nullopt) << c.entry;
    EXPECT_EQ(saved.queue, (std::vector<QueueEntry>{{100, "waiting"}})) << c.entry;
  }
}

// What the queue tells: each acceptance, the start and the finish with its outcome; a change
// that could not be saved tells nothing.
TEST_F(TaskQueueTest, TellsAcceptancesStartsAndFinishes) {
  // One call with two texts tells two acceptances, in the order given, before anything starts.
  queue.push_all({"one", "two"});
  queue.pop();
  queue.mark_done(1);
  queue.pop();
  queue.mark_interrupted(2, "重启");
  EXPECT_EQ(events.told, (std::vector<std::string>{"accepted #1", "accepted #2", "started #1",
                                                   "finished #1 done", "started #2",
                                                   "finished #2 interrupted"}));
  std::filesystem::create_directory(state_path + ".blocked");
  // The saves above left a regular file at this path, and a directory cannot be renamed onto it,
  // so the file goes first.
  std::filesystem::remove(state_path);
  std::filesystem::rename(state_path + ".blocked", state_path);  // cannot be replaced now
  // Drops the six moments checked above, so that what is left afterwards can only come from the
  // failed push.
  events.told.clear();
  EXPECT_THROW(queue.push("lost"), std::system_error);
  EXPECT_TRUE(events.told.empty());
}

TEST_F(TaskQueueTest, FailedLogLeavesTheSavedChange) {
  std::filesystem::create_directory(output.log_path);  // output.log cannot be opened
  // The acceptance is saved: the daemon halts rather than take it in again after a restart.
  const std::string halt = error_message<Halt>([&] { queue.push("kept"); });
  EXPECT_NE(halt.find("指令 #1 的受理"), std::string::npos) << halt;
  // The entry is on disk although push threw, which shows that the save came before the log.
  EXPECT_EQ(saved_state().queue, (std::vector<QueueEntry>{{1, "kept"}}));

  // Set by hand in place of a pop, so that there is an instruction to finish. Its failed log entry
  // surfaces as std::system_error, and the cleared current stays saved.
  state.current = QueueEntry{1, "kept"};
  EXPECT_THROW(queue.mark_failed(1, "x"), std::system_error);
  EXPECT_EQ(saved_state().current, std::nullopt);
}

TEST_F(TaskQueueTest, FailedSaveLogsNothing) {
  std::filesystem::create_directory(state_path);  // .state.json cannot be replaced
  EXPECT_THROW(queue.push("lost"), std::system_error);
  state.current = QueueEntry{1, "running"};
  EXPECT_THROW(queue.mark_done(1), std::system_error);
  EXPECT_TRUE(log_entries().empty());
  // Neither failed save leaves a temporary file beside the blocked path, and no output.log has
  // appeared.
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{".state.json"});
}

// A finish or a return to the queue whose save fails leaves memory as the file has it: the
// instruction still in progress, the queue as it was, so the finish can be tried again.
TEST_F(TaskQueueTest, FailedSaveOfAFinishKeepsTheInstructionCurrent) {
  struct Case {
    std::string name;
    std::function<void(TaskQueue&)> finish;
  };
  const Case cases[] = {
      {"done", [](TaskQueue& q) { q.mark_done(1, "（共 2 轮）", InstructionUsage{}); }},
      {"failed", [](TaskQueue& q) { q.mark_failed(1, "x", InstructionUsage{}); }},
      {"interrupted", [](TaskQueue& q) { q.mark_interrupted(1, "重启"); }},
      {"put back",
       [](TaskQueue& q) {
         // These figures differ from the ones `running` holds, so a current that kept them after
         // the failed save would fail the comparison below.
         q.put_back(1, LimitsUsed{1, 2, 3, 0.5, 0, 0});
       }},
  };
  std::filesystem::create_directory(state_path);  // .state.json cannot be replaced
  // Current as a put-back instruction holds it when it runs again.
  const QueueEntry running{1, "running", LimitsUsed{1, 0, 0, 0.25, 0, 0}};
  for (const Case& c : cases) {
    // Both are set anew for each case, so that one case's leftovers cannot hide or cause a failure
    // in the next.
    state.current = running;
    state.queue = {{2, "waiting"}};
    EXPECT_THROW(c.finish(queue), std::system_error) << c.name;
    EXPECT_EQ(state.current, running) << c.name;
    EXPECT_EQ(state.queue, (std::vector<QueueEntry>{{2, "waiting"}})) << c.name;
  }
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(TaskQueueTest, PutBackKeepsWhatTheInstructionUsed) {
  state.current = QueueEntry{1, "running"};
  state.queue = {{2, "waiting"}};
  // In order: attempts, turns, running milliseconds, then three amounts in dollars, the known,
  // unknown and unsettled cost.
  const LimitsUsed used{1, 2, 3, 0.5, 0.25, 0};
  queue.put_back(1, used);
  const State saved = saved_state();
  EXPECT_EQ(saved.current, std::nullopt);
  // The instruction returns to the front, ahead of entry 2, and takes its figures along. The pop
  // below therefore yields it again with those figures, and its limits do not start from zero.
  EXPECT_EQ(saved.queue, (std::vector<QueueEntry>{{1, "running", used}, {2, "waiting"}}));
  EXPECT_EQ(queue.pop(), (QueueEntry{1, "running", used}));
  EXPECT_TRUE(log_entries().empty());
}

}  // namespace
