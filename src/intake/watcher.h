// The instructions file watcher: creates or adopts instructions.md, reads what people append
// to it, guards the consumed prefix by its SHA-256 digest, debounces uncommitted text, and
// hands instructions and approval commands on.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/halt.h"
#include "intake/protocol.h"
#include "record/events.h"
#include "record/output.h"
#include "record/state.h"

namespace zererir {

class Sha256;

// Pause after each poll, in seconds, unless a file event ends it earlier; also the clock of
// the debounce and grace deadlines, which are checked at polls.
inline constexpr double POLL_INTERVAL = 0.5;
// How long the file may stay missing, in seconds, before the daemon halts.
inline constexpr double MISSING_GRACE = 10.0;
// How long, in seconds, reads may find the consumed prefix shorter or different (a file being
// saved in place passes through both) before that counts as tampering; after the file was
// emptied, how long a rewrite of the consumed content may take before a notice says that the
// watcher is waiting for it.
inline constexpr double REWRITE_GRACE = 2.0;
// At most this many bytes at the start of the consumed prefix tell whether a file that comes
// back after being emptied begins like the one consumed.
inline constexpr std::size_t HEAD_LIMIT = 1024;
// One poll hands over at most this many instructions of a chunk, or the instructions up to
// the first commit line past GROUP_BYTES; the rest of the chunk, held in memory, follows at
// the next polls, which come at once, after the event loop has had its turn.
inline constexpr std::size_t GROUP_INSTRUCTIONS = 1000;
inline constexpr std::size_t GROUP_BYTES = 8 << 20;
// Reads of the file (each hashes the whole consumed history again) are spaced so that they
// take at most one part in READ_GAP_FACTOR + 1 of a core, and while a line without its line
// feed is being written, at least MIN_UNTERMINATED_GAP seconds apart: a writer that adds a
// byte at a time then costs little whatever the history.
inline constexpr double READ_GAP_FACTOR = 19;
inline constexpr double MIN_UNTERMINATED_GAP = 0.1;

// A header is recognised when the file opens with HEADER_START; it ends after HEADER_END.
inline constexpr std::string_view HEADER_START = "<!-- lumora:instructions v1 -->";
inline constexpr std::string_view HEADER_END = "<!-- /lumora:instructions -->\n";
// Written into an instructions file the daemon creates; 236 bytes, LF line ends.
inline constexpr std::string_view HEADER =
    "<!-- lumora:instructions v1 -->\n"
    "<!-- 向本文件末尾追加指令；单独一行 --- 立即提交，静置数秒后自动提交 -->\n"
    "<!-- 审批命令：@approve N / @approve N always / @deny N 理由 -->\n"
    "<!-- /lumora:instructions -->\n";
static_assert(HEADER.size() == 236);

// The watcher found the instructions file in a state it must not go on from; the daemon
// halts with this message.
class WatcherError : public Halt {
 public:
  using Halt::Halt;
};

// The status of the file at `path`, or nothing when it does not exist. Any other failure
// throws std::system_error naming the path.
using StatusSource = std::function<std::optional<FileStatus>(const std::string& path)>;
// Seconds of a monotonic clock, with sub-second resolution.
using MonotonicClock = std::function<double()>;

double monotonic_seconds();

// Both callbacks run synchronously inside a poll and must not wait on anything.
// The instructions of one hand-over come in file order, by value (a large one is moved on,
// never copied), after the cursor in the state has been moved past them; the callback saves
// the state before it returns, so that entries and cursor land in one write: each instruction
// is taken in exactly once. It is never called with no instruction.
using InstructionsCallback = std::function<void(std::vector<std::string> texts)>;
using CommandCallback = std::function<void(const Command& command)>;

class Watcher {
 public:
  // Stores its arguments and touches no file. `state`, `output` and `events` (told of every
  // poll) must outlive the watcher; `clock` and `status` default to the system's and are
  // replaced only by tests.
  Watcher(std::string path, State& state, std::string state_path, const Output& output,
          Events& events, double debounce_seconds, InstructionsCallback on_instructions,
          CommandCallback on_command, MonotonicClock clock = monotonic_seconds,
          StatusSource status = file_status);
  ~Watcher();

  // Brings file and cursor into agreement before the loop starts: creates the file with
  // HEADER, resets on an empty file (remembering the consumed prefix), adopts a file the
  // cursor does not know, or verifies the consumed prefix. A shortened or altered prefix is
  // left to the polls, which halt when it lasts REWRITE_GRACE: a start may fall in the middle
  // of a save in place. Throws WatcherError only when the file is not a regular file.
  void ensure_initialized();

  // Completes once a doubt about the consumed prefix that ensure_initialized() left to the
  // polls is settled by them (a lasting change halts instead). The worker waits for it, so
  // that no queued instruction starts on a history that is about to halt the daemon.
  asio::awaitable<void> start_up_checked() const;

  // Announces a buffer left from before the start, then polls for ever: after each poll it
  // pauses for pause_interval, or less when a file event says the file may have changed.
  // Ends only by a failure leaving a poll, or by cancellation at its pause.
  asio::awaitable<void> run();

  const std::string path;
  State& state;
  const std::string state_path;
  const Output& output;
  Events& events;
  const double debounce;
  InstructionsCallback on_instructions;
  CommandCallback on_command;
  // The pause after each poll, which file events end early; tests lengthen it.
  std::chrono::milliseconds pause_interval{static_cast<int>(POLL_INTERVAL * 1000)};
  // Whether file events end pauses; a test switch turns them off.
  bool file_events = true;

  // Internal steps and state, public only so that tests can drive and inspect them.

  // One poll: the next group of a chunk taken in part, or else status check, missing-file
  // grace, reset or the settling of a pending one, shortening check, deadline, consume.
  void _poll_once();
  // Whether a chunk read already still has groups to hand over.
  bool _intake_pending() const { return _intake != nullptr; }
  // How long after the end of a poll that took `poll_seconds` the next one may read.
  double _read_gap(double poll_seconds) const;
  // When the uncommitted text is flushed (monotonic seconds); never saved.
  std::optional<double> _deadline;

 private:
  // The first `length` bytes of the file, fewer if the file is shorter.
  std::string _read_prefix(std::int64_t length) const;
  // Verifies the consumed prefix, then takes the new complete lines, the first group at once.
  // `st` is the status the poll took.
  void _consume_new_bytes(const FileStatus& st);
  // Hands over the next group of the chunk in _intake: its commands, then its instructions
  // with the cursor moved past them in one save.
  void _take_next_group();
  // Hands `texts` over with the cursor as it stands now, in one save; saves alone without them.
  void _hand_over(std::vector<std::string> texts);
  // Verifies the consumed prefix, then commits the uncommitted text together with the
  // unconsumed bytes as one instruction.
  void _flush_buffer();
  void _save() const;
  // Logs that the polls go on without file events; on standard error when the log is gone.
  void _say_polling(const std::string& notice) const;
  // A poll that finds no regular file: starts or checks the missing-file grace.
  void _note_missing();
  // A read that found the consumed prefix short or changed: starts the grace, or throws
  // WatcherError with `halt` once the change has lasted REWRITE_GRACE.
  void _note_changed_prefix(const std::string& halt);
  // Reads the consumed prefix from the start of `file` into `digest` and `start`. True when it
  // is whole and unchanged; otherwise the missing file or the change is noted and false.
  bool _read_consumed_prefix(ReadableFile& file, Sha256& digest, std::string& start);
  // Resets the cursor for an emptied file, remembering the old one in the cursor's
  // before_reset.
  void _reset_for_empty_file(const FileStatus& st);
  // Whether the first `length` bytes of the file hash to `digest`; nothing when the file is
  // no longer a regular file.
  std::optional<bool> _prefix_matches(std::int64_t length, const std::string& digest) const;
  // A reset is pending and the file holds bytes again: reads from byte 0 when they do not
  // begin like the consumed prefix, takes the old cursor back when they hold it, waits while
  // they are fewer, and halts once they have held another prefix for REWRITE_GRACE. Returns
  // false when the poll should end there.
  bool _settle_reset(const FileStatus& st);

  // When the current run of polls that found no file began (monotonic seconds).
  std::optional<double> _missing_since;
  // When the current run of reads that found the consumed prefix shorter than its offset or
  // with another digest began (monotonic seconds).
  std::optional<double> _changed_since;
  // When the current run of polls that found the emptied file holding less than the consumed
  // prefix it begins like began, and whether the notice about it has been logged.
  std::optional<double> _rewrite_since;
  bool _rewrite_noticed = false;
  // The head of the consumed prefix (see CursorBeforeReset::head); empty while not known.
  std::string _head;
  // The chunk being handed over group by group; none between chunks.
  struct Intake;
  std::unique_ptr<Intake> _intake;
  // The size and inode of the file when the last read found a line without its line feed at
  // the end; a poll that finds both unchanged has nothing new to read.
  std::optional<std::pair<std::int64_t, std::int64_t>> _unterminated;

  MonotonicClock _clock;
  StatusSource _status;
};

}  // namespace zererir
