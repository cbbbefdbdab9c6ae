// The watcher reads instructions.md as raw bytes. The cursor in State says how many bytes
// have been consumed (offset) and holds their SHA-256 digest; every consume first hashes that
// prefix again, so an edit anywhere in what was already taken halts the daemon instead of
// being misread. Only complete lines (up to the last LF) are consumed; a line still being
// written waits until the debounce deadline, when _flush_buffer commits it whole as text.
//
// An emptied file resets the cursor, but the consumed prefix is remembered in the cursor's
// before_reset (saved, so a restart goes on as a running daemon would): an editor that saves
// in place empties the file and writes all of it again, and reading that from byte 0 would
// hand over everything ever written a second time. Bytes that come back and do not begin
// like the consumed prefix (its header, or its first line) are a new start, read from byte 0;
// bytes that hold the consumed prefix again are read on from its old offset; a file that
// begins like it but is shorter is waited for, however long it takes; and one that begins
// like it and holds another prefix is tampering.
//
// Hand-overs of instructions are exactly once: the cursor is moved past the instructions in
// memory first, and the queue's one save then holds both its new entries and the moved
// cursor. A process that dies before that save takes the same lines in again after the
// restart; one that dies after it does not. Approval commands are applied before, each saved
// by the gate, so a death in between applies them again, which decides nothing twice.
//
// A chunk is read, hashed and cut once; it is handed over in groups of at most
// GROUP_INSTRUCTIONS instructions, one group per poll, each cut right after a commit line so
// that no text is carried from one group into the next. The next poll comes at once but after
// the event loop's turn, so a stop is served between groups, and the cursor saved with each
// group says where the restart goes on.
#include "intake/watcher.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/interrupt.h"
#include "base/sha256.h"
#include "base/text.h"
#include "intake/file_events.h"

namespace zererir {

namespace {

constexpr std::string_view CREATED_LINE = "已创建指令文件并写入说明头";
constexpr std::string_view EMPTY_WARNING = "警告：instructions.md 为空，游标与缓冲已归零";
constexpr std::string_view CHECKSUM_HALT =
    "指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机";
constexpr std::string_view MISSING_HALT = "指令文件消失超过 10 秒，已停机等待人工处理";
constexpr std::string_view NOT_REGULAR_HALT = "instructions.md 不是普通文件，已停机等待人工处理";

// The message states the grace in words: the two change together.
static_assert(MISSING_GRACE == 10.0 && MISSING_HALT.find("10 秒") != std::string_view::npos);

std::string shortening_halt(std::int64_t size, std::int64_t offset) {
  return "指令文件变短（" + std::to_string(size) + " < " + std::to_string(offset) +
         "），疑似被篡改或截断，已停机";
}

std::string resumed_notice(std::int64_t offset) {
  return "指令文件清空后又写回了已消费的内容，从偏移 " + std::to_string(offset) + " 处继续读取";
}

std::string rewrite_wait_notice(std::int64_t size, std::int64_t offset) {
  return "指令文件清空后写回的内容与已消费的内容开头相同（" + std::to_string(size) + " < " +
         std::to_string(offset) +
         "），等待写满已消费的部分后再继续读取；如要重新开始，请停止守护进程并删除 "
         "instructions.md";
}

// The general number form: at most six significant digits, fixed-point for decimal exponents
// from -4 to 5, otherwise exponent notation; no trailing zeros or point (3, 2.5, 1e-05).
std::string general_number(double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%g", value);
  return text.data();
}

// Said once, when events cannot wake the polls (any more).
std::string no_file_events_notice(const std::string& reason) {
  return "无法使用文件事件（" + reason + "），改为每 " + general_number(POLL_INTERVAL) +
         " 秒轮询指令文件";
}

std::string restored_buffer_notice(std::size_t bytes, double debounce) {
  return "恢复未提交指令缓冲 " + std::to_string(bytes) + " 字节，静置 " + general_number(debounce) +
         " 秒后自动提交";
}

// A read of many megabytes fills fresh memory one page fault per 4 KiB, which on some virtual
// machines costs more than the copy itself; transparent huge pages for the buffer's interior
// take that away. Only a hint: where the kernel declines, the read goes on as before.
void advise_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  if (buffer.capacity() < 8 * HUGE_PAGE) return;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(HUGE_PAGE - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool has_visible_text(const std::string& text) { return !is_blank_utf8(text); }

// Hashes `bytes` a few megabytes at a time, looking for a pending interrupt in between:
// a chunk of hundreds of megabytes takes a while.
void hash_in_blocks(Sha256& digest, std::string_view bytes) {
  constexpr std::size_t BLOCK = 8 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += BLOCK) {
    stop_long_work_if_interrupted();
    digest.update(bytes.substr(at, BLOCK));
  }
}

// Adds the front of `block` to `start` until it holds HEAD_LIMIT bytes.
void keep_start(std::string& start, std::string_view block) {
  if (start.size() < HEAD_LIMIT) start.append(block.substr(0, HEAD_LIMIT - start.size()));
}

// What a file must begin with to be taken as the consumed one written again: the header up to
// its end marker line when `start` opens with one, otherwise its first line. Cut back to whole
// UTF-8 characters, so that the state file holds it byte for byte.
std::string head_of(std::string_view start) {
  std::size_t end = std::string_view::npos;
  if (start.starts_with(HEADER_START)) {
    end = start.find(HEADER_END);
    if (end != std::string_view::npos) end += HEADER_END.size();
  }
  if (end == std::string_view::npos) {
    end = start.find('\n');
    end = end == std::string_view::npos ? start.size() : end + 1;
  }
  std::string_view head = start.substr(0, end);
  if (const std::optional<std::size_t> bad = utf8_error_offset(head)) head = head.substr(0, *bad);
  return std::string(head);
}

// Whether `start`, the first bytes of a file, agree with `head` as far as both go. An unknown
// (empty) head agrees with everything: then only the digest decides.
bool begins_like(std::string_view start, std::string_view head) {
  const std::size_t length = std::min(start.size(), head.size());
  return start.substr(0, length) == head.substr(0, length);
}

// The length of the next group of `bytes`, complete lines: up to the end of the commit line
// that closes its `most`-th instruction or that ends past GROUP_BYTES, else all of them. A
// commit line is told as the protocol tells it, by its bytes without trailing CRs.
std::size_t next_group_length(std::string_view bytes, std::size_t most) {
  std::size_t commits = 0;
  for (std::size_t begin = 0; begin < bytes.size();) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(begin, end - begin);
    while (line.ends_with('\r')) line.remove_suffix(1);
    begin = end + 1;
    if (line == COMMIT_LINE && (++commits >= most || begin >= GROUP_BYTES))
      return std::min(begin, bytes.size());
  }
  return bytes.size();
}

// Takes the first `length` bytes of `bytes` from `at` on, and moves `at` past them. The
// smaller part is the one copied: a group that is most of the chunk keeps its storage, and
// the rest moves to a string of its own. Every byte is copied at most once over a chunk.
std::string take_front(std::string& bytes, std::size_t& at, std::size_t length) {
  const std::size_t remaining = bytes.size() - at;
  if (length * 2 <= remaining && length < remaining) {
    std::string group = bytes.substr(at, length);
    at += length;
    return group;
  }
  std::string rest = bytes.substr(at + length);
  bytes.resize(at + length);
  bytes.erase(0, at);
  std::string group = std::move(bytes);
  bytes = std::move(rest);
  at = 0;
  return group;
}

}  // namespace

// A chunk of complete lines read at one poll, with the digest of the file up to where the
// hand-over stands and the file's first bytes.
struct Watcher::Intake {
  std::string bytes;
  std::size_t at = 0;  // where the next group begins in `bytes`
  Sha256 digest;
  std::string start;
  std::int64_t inode = 0;
};

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Watcher::Watcher(std::string path, State& state, std::string state_path, const Output& output,
                 Events& events, double debounce_seconds, InstructionsCallback on_instructions,
                 CommandCallback on_command, MonotonicClock clock, StatusSource status)
    : path(std::move(path)),
      state(state),
      state_path(std::move(state_path)),
      output(output),
      events(events),
      debounce(debounce_seconds),
      on_instructions(std::move(on_instructions)),
      on_command(std::move(on_command)),
      _clock(std::move(clock)),
      _status(std::move(status)) {}

Watcher::~Watcher() = default;

void Watcher::_save() const { state.save(state_path); }

void Watcher::ensure_initialized() {
  InstructionsCursor& cursor = state.instructions;
  const std::optional<FileStatus> st = _status(path);

  if (st && !st->regular) throw WatcherError(std::string(NOT_REGULAR_HALT));
  if (!st) {
    // The new file holds nothing that was consumed: a reset still pending goes with the old
    // cursor.
    create_file(path, HEADER);
    const std::optional<FileStatus> created = _status(path);
    if (!created) throw file_error(ENOENT, "cannot find the file just created:", path);
    cursor = {path, created->inode, static_cast<std::int64_t>(HEADER.size()), sha256_hex(HEADER),
              ""};
    _head = head_of(HEADER);
    _save();
    output.log(TAG_SYSTEM, CREATED_LINE);
    return;
  }

  if (st->size == 0) {
    // The reset a running daemon makes. One made before this start stays pending; a file
    // emptied while no daemon ran is remembered here, without its head, which is gone.
    std::optional<CursorBeforeReset> before;
    if (cursor.path == path) before = cursor.before_reset;
    if (cursor.path == path && cursor.offset > 0)
      before = CursorBeforeReset{cursor.offset, cursor.sha256, cursor.buffer, ""};
    if (cursor.offset != 0 || !cursor.buffer.empty()) output.log(TAG_SYSTEM, EMPTY_WARNING);
    cursor = {path, st->inode, 0, std::string(EMPTY_SHA256), "", std::move(before)};
    _save();
    return;
  }

  if (cursor.path != path || (cursor.offset == 0 && cursor.sha256.empty())) {
    // Adoption: whatever follows the header, or the whole file without one, is new input
    // for the first poll.
    const std::string content = _read_prefix(std::numeric_limits<std::int64_t>::max());
    std::int64_t offset = 0;
    if (content.starts_with(HEADER_START)) {
      const std::size_t end = content.find(HEADER_END);
      if (end != std::string::npos) offset = static_cast<std::int64_t>(end + HEADER_END.size());
    }
    const std::string_view consumed =
        std::string_view(content).substr(0, static_cast<std::size_t>(offset));
    cursor = {path, st->inode, offset, sha256_hex(consumed), ""};
    _head = head_of(consumed.substr(0, HEAD_LIMIT));
    _save();
    return;
  }

  if (st->size == static_cast<std::int64_t>(HEADER.size()) &&
      cursor.offset > static_cast<std::int64_t>(HEADER.size()) &&
      _read_prefix(st->size) == HEADER) {
    // A start that created the file was stopped before it saved the new cursor: the file is
    // the daemon's own, freshly created one.
    cursor = {path, st->inode, static_cast<std::int64_t>(HEADER.size()), sha256_hex(HEADER), ""};
    _head = head_of(HEADER);
    _save();
    output.log(TAG_SYSTEM, CREATED_LINE);
    return;
  }
  // A start can fall in the middle of a save in place: a prefix found shorter or changed is
  // left to the polls, which halt only when that lasts.
  if (st->size < cursor.offset) {
    _changed_since = _clock();
    return;
  }
  ReadableFile file(path);
  if (!file.regular()) throw WatcherError(std::string(NOT_REGULAR_HALT));
  Sha256 prefix;
  std::string start;
  const std::int64_t length = file.read_blocks(cursor.offset, [&](std::string_view block) {
    prefix.update(block);
    keep_start(start, block);
  });
  if (length != cursor.offset || prefix.hex() != cursor.sha256) {
    _changed_since = _clock();
    return;
  }
  _head = head_of(start);
  // Recorded for information only; saved with whoever saves next.
  cursor.inode = st->inode;
}

asio::awaitable<void> Watcher::start_up_checked() const {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (_changed_since) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> Watcher::run() {
  const std::string& buffer = state.instructions.buffer;
  if (!buffer.empty()) {
    output.log(TAG_SYSTEM, restored_buffer_notice(buffer.size(), debounce));
    _deadline = _clock() + debounce;
  } else {
    _deadline.reset();
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Set up before the first poll, so that no change after that poll goes unnoticed.
  FileEvents events(executor, path, file_events);
  asio::steady_timer pause(executor);
  for (;;) {
    if (std::optional<std::string> failure = events.take_failure())
      _say_polling(no_file_events_notice(*failure));
    const double began = _clock();
    _poll_once();
    const double ended = _clock();
    if (_intake_pending()) {
      // The next group at once, after whatever else waits in the event loop (a stop).
      pause.expires_after(std::chrono::milliseconds(0));
      co_await events.wait(pause);
      continue;
    }
    pause.expires_after(pause_interval);
    co_await events.wait(pause);
    // An event may end the pause at once; the next read still keeps its distance. Events
    // that come meanwhile are taken by the listener and end nothing.
    const double rest = ended + _read_gap(ended - began) - _clock();
    if (rest > 0) {
      pause.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
          std::chrono::duration<double>(rest)));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

void Watcher::_say_polling(const std::string& notice) const {
  // The watch of a removed workspace ends with the directory, and the log went with it: the
  // polls go on without the notice and halt on the missing file, which standard error shows.
  try {
    output.log(TAG_SYSTEM, notice);
  } catch (const std::system_error& error) {
    std::cerr << notice << ": " << error.what() << std::endl;
  }
}

double Watcher::_read_gap(double poll_seconds) const {
  const double gap = READ_GAP_FACTOR * std::max(poll_seconds, 0.0);
  return _unterminated ? std::max(gap, MIN_UNTERMINATED_GAP) : gap;
}

void Watcher::_note_missing() {
  // Nothing else happens while the file is missing: no flush, no reset, no save.
  const double now = _clock();
  if (!_missing_since) {
    _missing_since = now;
  } else if (now - *_missing_since > MISSING_GRACE) {
    throw WatcherError(std::string(MISSING_HALT));
  }
}

void Watcher::_note_changed_prefix(const std::string& halt) {
  // An editor that saves in place empties the file and writes it again; a read in between
  // finds the prefix short or half-written. Only a change that outlasts such a save is
  // tampering.
  const double now = _clock();
  if (!_changed_since) {
    _changed_since = now;
  } else if (now - *_changed_since >= REWRITE_GRACE) {
    throw WatcherError(halt);
  }
}

void Watcher::_reset_for_empty_file(const FileStatus& st) {
  InstructionsCursor& cursor = state.instructions;
  // A reset already pending, with nothing consumed since, keeps what it remembers.
  if (cursor.offset > 0)
    cursor.before_reset = CursorBeforeReset{cursor.offset, cursor.sha256, cursor.buffer, _head};
  output.log(TAG_SYSTEM, EMPTY_WARNING);
  cursor.inode = st.inode;
  cursor.offset = 0;
  cursor.sha256 = EMPTY_SHA256;
  cursor.buffer.clear();
  _head.clear();
  _rewrite_noticed = false;
  _deadline.reset();
  _unterminated.reset();
  _save();
}

std::optional<bool> Watcher::_prefix_matches(std::int64_t length, const std::string& digest) const {
  ReadableFile file(path);
  if (!file.regular()) return std::nullopt;
  Sha256 prefix;
  const std::int64_t read =
      file.read_blocks(length, [&](std::string_view block) { prefix.update(block); });
  return read == length && prefix.hex() == digest;
}

bool Watcher::_settle_reset(const FileStatus& st) {
  InstructionsCursor& cursor = state.instructions;
  if (cursor.before_reset->offset <= 0) {
    // Nothing consumed to protect (a hand-edited state file): the file is read as it is.
    cursor.before_reset.reset();
    _save();
    return true;
  }
  Sha256 digest;
  std::string start;
  std::int64_t length = 0;
  {
    ReadableFile file(path);
    if (!file.regular()) {
      _note_missing();
      return false;
    }
    length = file.read_blocks(cursor.before_reset->offset, [&](std::string_view block) {
      digest.update(block);
      keep_start(start, block);
    });
  }
  if (length == 0) return false;  // emptied again since the status check

  if (!begins_like(start, cursor.before_reset->head)) {
    // A person started over: everything in the file is new input.
    cursor.before_reset.reset();
    _rewrite_since.reset();
    _changed_since.reset();
    _save();
    return true;
  }
  if (length < cursor.before_reset->offset) {
    // The consumed content is being written again, or new content begins like it. Either
    // way reading from byte 0 could hand over consumed bytes a second time, so the wait lasts
    // until the file holds the whole prefix; past the time a save takes, a notice says so.
    const double now = _clock();
    if (!_rewrite_since) _rewrite_since = now;
    if (!_rewrite_noticed && now - *_rewrite_since >= REWRITE_GRACE) {
      output.log(TAG_SYSTEM, rewrite_wait_notice(length, cursor.before_reset->offset));
      _rewrite_noticed = true;
    }
    return false;
  }
  _rewrite_since.reset();
  if (digest.hex() != cursor.before_reset->sha256) {
    // The old beginning with another history: never new input.
    _note_changed_prefix(std::string(CHECKSUM_HALT));
    return false;
  }

  _changed_since.reset();
  CursorBeforeReset before = std::move(*cursor.before_reset);
  cursor.before_reset.reset();
  cursor.inode = st.inode;
  cursor.offset = before.offset;
  cursor.sha256 = std::move(before.sha256);
  cursor.buffer = std::move(before.buffer);
  _head = std::move(before.head);
  _unterminated.reset();
  if (!cursor.buffer.empty()) {
    _deadline = _clock() + debounce;
  } else {
    _deadline.reset();
  }
  _save();
  output.log(TAG_SYSTEM, resumed_notice(cursor.offset));
  return true;
}

void Watcher::_poll_once() {
  events.polled();
  if (_intake) {
    _take_next_group();
    return;
  }
  InstructionsCursor& cursor = state.instructions;
  const std::optional<FileStatus> st = _status(path);
  if (!st || !st->regular) {
    _note_missing();
    return;
  }
  _missing_since.reset();

  if (st->size == 0) {
    _changed_since.reset();
    _rewrite_since.reset();
    if (cursor.offset != 0 || !cursor.buffer.empty()) _reset_for_empty_file(*st);
    return;
  }
  if (cursor.before_reset && !_settle_reset(*st)) return;

  // A file shorter than the consumed prefix, or holding another prefix after a read found it
  // so, is tampering only when it stays so: a save in place passes through both.
  if (st->size < cursor.offset) {
    _note_changed_prefix(shortening_halt(st->size, cursor.offset));
    return;
  }
  if (_changed_since) {
    const std::optional<bool> same = _prefix_matches(cursor.offset, cursor.sha256);
    if (!same) {
      _note_missing();
      return;
    }
    if (!*same) {
      _note_changed_prefix(std::string(CHECKSUM_HALT));
      return;
    }
    _changed_since.reset();
  }

  // The deadline is tested before any new byte is looked at: lines that arrived in the
  // interval in which it ran out are flushed as text, unparsed.
  const bool pending = !cursor.buffer.empty() || st->size > cursor.offset;
  if (pending && _deadline && _clock() >= *_deadline) {
    _flush_buffer();
    return;
  }
  if (st->size == cursor.offset) return;
  // Only the line being written is new, and it has not grown since the last read.
  if (_unterminated && *_unterminated == std::pair(st->size, st->inode)) return;
  _consume_new_bytes(*st);
}

std::string Watcher::_read_prefix(std::int64_t length) const {
  ReadableFile file(path);
  if (!file.regular()) throw WatcherError(std::string(NOT_REGULAR_HALT));
  std::string bytes;
  file.read_blocks(length, [&](std::string_view block) { bytes.append(block); });
  return bytes;
}

bool Watcher::_read_consumed_prefix(ReadableFile& file, Sha256& digest, std::string& start) {
  if (!file.regular()) {
    _note_missing();
    return false;
  }
  const InstructionsCursor& cursor = state.instructions;
  const std::int64_t length = file.read_blocks(cursor.offset, [&](std::string_view block) {
    digest.update(block);
    keep_start(start, block);
  });
  if (length != cursor.offset || digest.hex() != cursor.sha256) {
    _note_changed_prefix(std::string(CHECKSUM_HALT));
    return false;
  }
  _changed_since.reset();
  return true;
}

void Watcher::_consume_new_bytes(const FileStatus& st) {
  const InstructionsCursor& cursor = state.instructions;

  // The prefix is verified before anything new is taken.
  auto intake = std::make_unique<Intake>();
  std::string& rest = intake->bytes;
  {
    ReadableFile file(path);
    if (!_read_consumed_prefix(file, intake->digest, intake->start)) return;
    // Everything in the file now, even bytes that arrived after the status check.
    rest.reserve(static_cast<std::size_t>(std::max<std::int64_t>(st.size - cursor.offset, 0)));
    advise_huge_pages(rest);
    file.read_to_end(rest);
  }

  const std::size_t last_lf = rest.rfind('\n');
  _unterminated.reset();
  if (last_lf == std::string::npos || last_lf + 1 < rest.size())
    _unterminated.emplace(cursor.offset + static_cast<std::int64_t>(rest.size()), st.inode);
  if (last_lf == std::string::npos) {
    // A line still being written starts the count only when none runs, and never extends it.
    if (!_deadline) _deadline = _clock() + debounce;
    return;
  }
  // The chunk: complete lines only; a line still being written stays unconsumed.
  rest.resize(last_lf + 1);
  intake->inode = st.inode;
  _intake = std::move(intake);
  _take_next_group();
}

void Watcher::_take_next_group() {
  InstructionsCursor& cursor = state.instructions;
  Intake& intake = *_intake;
  const std::size_t length =
      next_group_length(std::string_view(intake.bytes).substr(intake.at), GROUP_INSTRUCTIONS);
  std::string group = take_front(intake.bytes, intake.at, length);
  const bool last = intake.at == intake.bytes.size();
  const std::int64_t new_offset = cursor.offset + static_cast<std::int64_t>(group.size());
  // Nothing is handed over yet: a pending interrupt may still stop the work on a large group
  // between its steps, and the group is then read again after the restart. The instruction
  // texts are built inside the group's own storage and each is moved on, so a large
  // instruction is held about once.
  hash_in_blocks(intake.digest, group);
  keep_start(intake.start, group);
  std::string text = sanitize_utf8(std::move(group));
  stop_long_work_if_interrupted();
  DeltaTexts delta = take_delta(std::move(text));
  stop_long_work_if_interrupted();

  // Commands first, wherever they stood in the group; then the instructions in file order.
  for (const Command& command : delta.commands) on_command(command);
  std::vector<std::string> texts;
  std::string new_buffer;
  const auto take_segment = [&](std::size_t i) {
    if (i == 0) return merge_buffer(cursor.buffer, std::move(delta.segments[0]));
    return std::move(delta.segments[i]).value_or(std::string());
  };
  if (delta.had_commit) {
    for (std::size_t i = 0; i + 1 < delta.segments.size(); ++i) {
      std::string segment = take_segment(i);
      if (has_visible_text(segment)) texts.push_back(std::move(segment));
    }
    new_buffer = take_segment(delta.segments.size() - 1);
  } else {
    new_buffer = take_segment(0);
  }

  if (!new_buffer.empty()) {
    _deadline = _clock() + debounce;
  } else {
    _deadline.reset();
  }
  cursor.inode = intake.inode;
  cursor.offset = new_offset;
  cursor.sha256 = intake.digest.hex();
  cursor.buffer = std::move(new_buffer);
  _head = head_of(intake.start);
  if (last) _intake.reset();
  _hand_over(std::move(texts));
}

void Watcher::_hand_over(std::vector<std::string> texts) {
  if (texts.empty()) {
    _save();
  } else {
    on_instructions(std::move(texts));
  }
}

void Watcher::_flush_buffer() {
  InstructionsCursor& cursor = state.instructions;
  const std::optional<FileStatus> st = _status(path);
  if (!st) throw file_error(ENOENT, "cannot take the status of", path);

  if (st->size > cursor.offset) {
    // One pass from the start of the file: the consumed prefix is verified first, as by every
    // other read, so that an edited history is never absorbed into the new digest; then the
    // bytes up to the size of this status check go into the digest and the tail. Nothing
    // beyond that size is taken.
    Sha256 digest;
    std::string start;
    std::string tail;
    {
      ReadableFile file(path);
      // On a doubt the deadline stays: the flush is tried again at the next poll.
      if (!_read_consumed_prefix(file, digest, start)) return;
      tail.reserve(static_cast<std::size_t>(st->size - cursor.offset));
      file.read_blocks(st->size - cursor.offset, [&](std::string_view block) {
        digest.update(block);
        tail.append(block);
      });
    }
    keep_start(start, tail);
    // Fewer bytes than the status showed when the file shrank meanwhile: the offset counts
    // exactly the bytes the digest covers.
    cursor.offset += static_cast<std::int64_t>(tail.size());
    cursor.sha256 = digest.hex();
    cursor.inode = st->inode;
    _head = head_of(start);
    std::string text = sanitize_utf8(std::move(tail));
    if (cursor.buffer.empty()) {
      cursor.buffer = std::move(text);
    } else if (!text.empty()) {
      cursor.buffer += '\n';
      cursor.buffer += text;
    }
  }

  // The cursor stands after the tail and holds no buffer when the text is handed over: the
  // one save of the hand-over holds both.
  std::vector<std::string> texts;
  if (has_visible_text(cursor.buffer)) texts.push_back(std::move(cursor.buffer));
  cursor.buffer.clear();
  _deadline.reset();
  _unterminated.reset();
  _hand_over(std::move(texts));
}

}  // namespace zererir
