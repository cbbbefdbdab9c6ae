// The instructions file watcher: creates or adopts instructions.md, reads what people append
// to it, guards the consumed prefix by its SHA-256 digest, debounces uncommitted text, and
// hands instructions and approval commands on.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files.h"
#include "output.h"
#include "protocol.h"
#include "state.h"

namespace zererir {

// Pause after each poll, in seconds.
inline constexpr double POLL_INTERVAL = 0.5;
// How long the file may stay missing, in seconds, before the daemon halts.
inline constexpr double MISSING_GRACE = 10.0;
// How long, in seconds, a file being saved in place may stay shorter than the consumed prefix
// (or hold another prefix) before that counts as tampering, and how long after the file was
// emptied a shorter file is awaited before it is read from byte 0.
inline constexpr double REWRITE_GRACE = 2.0;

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
class WatcherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The status of the file at `path`, or nothing when it does not exist. Any other failure
// throws std::system_error naming the path.
using StatusSource = std::function<std::optional<FileStatus>(const std::string& path)>;
// Seconds of a monotonic clock, with sub-second resolution.
using MonotonicClock = std::function<double()>;

double monotonic_seconds();

// Both callbacks run synchronously inside a poll and must not wait on anything.
// The instruction text is handed over by value: a large one is moved on, never copied.
using InstructionCallback = std::function<void(std::string text)>;
using CommandCallback = std::function<void(const Command& command)>;

class Watcher {
 public:
  // Stores its arguments and touches no file. `state` and `output` must outlive the watcher;
  // `clock` and `status` default to the system's and are replaced only by tests.
  Watcher(std::string path, State& state, std::string state_path, const Output& output,
          double debounce_seconds, InstructionCallback on_instruction, CommandCallback on_command,
          MonotonicClock clock = monotonic_seconds, StatusSource status = file_status);

  // Brings file and cursor into agreement before the loop starts: creates the file with
  // HEADER, resets on an empty file, adopts a file the cursor does not know, or verifies the
  // consumed prefix. Throws WatcherError on a shortened or altered prefix.
  void ensure_initialized();

  // Announces a buffer left from before the start, then polls every POLL_INTERVAL for ever.
  // Ends only by a failure leaving a poll, or by cancellation at its pause.
  asio::awaitable<void> run();

  const std::string path;
  State& state;
  const std::string state_path;
  const Output& output;
  const double debounce;
  InstructionCallback on_instruction;
  CommandCallback on_command;

  // Internal steps and state, public only so that tests can drive and inspect them.

  // One poll: status check, missing-file grace, reset, shortening check, deadline, consume.
  void _poll_once();
  // When the uncommitted text is flushed (monotonic seconds); never saved.
  std::optional<double> _deadline;

 private:
  // The first `length` bytes of the file, fewer if the file is shorter.
  std::string _read_prefix(std::int64_t length) const;
  // Verifies the consumed prefix, then takes the new complete lines. `st` is the status the
  // poll took.
  void _consume_new_bytes(const FileStatus& st);
  // Commits the uncommitted text together with the unconsumed bytes as one instruction.
  void _flush_buffer();
  void _save() const;
  // A poll that finds no regular file: starts or checks the missing-file grace.
  void _note_missing();
  // Resets the cursor for an emptied file, remembering the old one.
  void _reset_for_empty_file(const FileStatus& st);
  // Whether the first `length` bytes of the file hash to `digest`; nothing when the file is
  // no longer a regular file.
  std::optional<bool> _prefix_matches(std::int64_t length, const std::string& digest) const;
  // After a reset: takes the old cursor back when the file holds its prefix again. Returns
  // false when the poll should wait for a save in progress.
  bool _resume_after_reset(const FileStatus& st);

  // When the current run of polls that found no file began (monotonic seconds).
  std::optional<double> _missing_since;
  // When the current run of polls that found the file shorter than the consumed prefix (or,
  // after that, with another prefix) began.
  std::optional<double> _short_since;
  // The cursor as it was before the last reset for an emptied file, and when that reset
  // happened: a file that gets the same prefix back is read on from its old offset.
  struct ResetCursor {
    InstructionsCursor cursor;
    double since = 0;
  };
  std::optional<ResetCursor> _before_reset;

  MonotonicClock _clock;
  StatusSource _status;
};

}  // namespace zererir
