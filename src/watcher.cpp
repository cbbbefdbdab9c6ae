// The watcher reads instructions.md as raw bytes. The cursor in State says how many bytes
// have been consumed (offset) and holds their SHA-256 digest; every consume first hashes that
// prefix again, so an edit anywhere in what was already taken halts the daemon instead of
// being misread. Only complete lines (up to the last LF) are consumed; a line still being
// written waits until the debounce deadline, when _flush_buffer commits it whole as text.
//
// Hand-overs are at least once: the callbacks save State while the saved cursor still stands
// before the chunk (consume) or still holds the text as buffer (flush), and the watcher saves
// its own move only afterwards. A process that dies in between repeats the hand-over.
#include "watcher.h"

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
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "files.h"
#include "sha256.h"
#include "text.h"

namespace zererir {

namespace {

constexpr std::string_view CREATED_LINE = "已创建指令文件并写入说明头";
constexpr std::string_view EMPTY_WARNING = "警告：instructions.md 为空，游标与缓冲已归零";
constexpr std::string_view CHECKSUM_HALT =
    "指令文件已消费前缀的校验和不匹配，疑似历史内容被修改，已停机";
constexpr std::string_view MISSING_HALT = "指令文件消失超过 10 秒，已停机等待人工处理";
constexpr std::string_view NOT_REGULAR_HALT = "instructions.md 不是普通文件，已停机等待人工处理";

std::string shortening_halt(std::int64_t size, std::int64_t offset) {
  return "指令文件变短（" + std::to_string(size) + " < " + std::to_string(offset) +
         "），疑似被篡改或截断，已停机";
}

std::string resumed_notice(std::int64_t offset) {
  return "指令文件清空后又写回了已消费的内容，从偏移 " + std::to_string(offset) + " 处继续读取";
}

// The general number form: at most six significant digits, fixed-point for decimal exponents
// from -4 to 5, otherwise exponent notation; no trailing zeros or point (3, 2.5, 1e-05).
std::string general_number(double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%g", value);
  return text.data();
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

}  // namespace

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Watcher::Watcher(std::string path, State& state, std::string state_path, const Output& output,
                 double debounce_seconds, InstructionCallback on_instruction,
                 CommandCallback on_command, MonotonicClock clock, StatusSource status)
    : path(std::move(path)),
      state(state),
      state_path(std::move(state_path)),
      output(output),
      debounce(debounce_seconds),
      on_instruction(std::move(on_instruction)),
      on_command(std::move(on_command)),
      _clock(std::move(clock)),
      _status(std::move(status)) {}

void Watcher::_save() const { state.save(state_path); }

void Watcher::ensure_initialized() {
  InstructionsCursor& cursor = state.instructions;
  const std::optional<FileStatus> st = _status(path);

  if (st && !st->regular) throw WatcherError(std::string(NOT_REGULAR_HALT));
  if (!st) {
    create_file(path, HEADER);
    const std::optional<FileStatus> created = _status(path);
    if (!created) throw file_error(ENOENT, "cannot find the file just created:", path);
    cursor = {path, created->inode, static_cast<std::int64_t>(HEADER.size()), sha256_hex(HEADER),
              ""};
    _save();
    output.log(TAG_SYSTEM, CREATED_LINE);
    return;
  }

  if (st->size == 0) {
    if (cursor.path == path && cursor.offset > 0) _before_reset = ResetCursor{cursor, _clock()};
    if (cursor.offset != 0 || !cursor.buffer.empty()) output.log(TAG_SYSTEM, EMPTY_WARNING);
    cursor = {path, st->inode, 0, std::string(EMPTY_SHA256), ""};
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
    cursor = {path, st->inode, offset,
              sha256_hex(std::string_view(content).substr(0, static_cast<std::size_t>(offset))),
              ""};
    _save();
    return;
  }

  if (st->size == static_cast<std::int64_t>(HEADER.size()) &&
      cursor.offset > static_cast<std::int64_t>(HEADER.size()) &&
      _read_prefix(st->size) == HEADER) {
    // A start that created the file was stopped before it saved the new cursor: the file is
    // the daemon's own, freshly created one.
    cursor = {path, st->inode, static_cast<std::int64_t>(HEADER.size()), sha256_hex(HEADER), ""};
    _save();
    output.log(TAG_SYSTEM, CREATED_LINE);
    return;
  }
  if (st->size < cursor.offset) throw WatcherError(shortening_halt(st->size, cursor.offset));
  ReadableFile file(path);
  if (!file.regular()) throw WatcherError(std::string(NOT_REGULAR_HALT));
  Sha256 prefix;
  const std::int64_t length =
      file.read_blocks(cursor.offset, [&](std::string_view block) { prefix.update(block); });
  if (length != cursor.offset || prefix.hex() != cursor.sha256)
    throw WatcherError(std::string(CHECKSUM_HALT));
  // Recorded for information only; saved with whoever saves next.
  cursor.inode = st->inode;
}

asio::awaitable<void> Watcher::run() {
  const std::string& buffer = state.instructions.buffer;
  if (!buffer.empty()) {
    output.log(TAG_SYSTEM, restored_buffer_notice(buffer.size(), debounce));
    _deadline = _clock() + debounce;
  } else {
    _deadline.reset();
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto interval = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(POLL_INTERVAL));
  for (;;) {
    _poll_once();
    pause.expires_after(interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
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

void Watcher::_reset_for_empty_file(const FileStatus& st) {
  InstructionsCursor& cursor = state.instructions;
  if (cursor.offset > 0) _before_reset = ResetCursor{cursor, _clock()};
  output.log(TAG_SYSTEM, EMPTY_WARNING);
  cursor.inode = st.inode;
  cursor.offset = 0;
  cursor.sha256 = EMPTY_SHA256;
  cursor.buffer.clear();
  _deadline.reset();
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

bool Watcher::_resume_after_reset(const FileStatus& st) {
  // An editor that saves in place empties the file and then writes all of it again. Reading
  // that from byte 0 would hand over everything ever written a second time, so the old cursor
  // is taken back as soon as the file holds the old prefix again.
  const ResetCursor& before = *_before_reset;
  if (st.size < before.cursor.offset) {
    if (_clock() - before.since < REWRITE_GRACE) return false;  // the save may still be going on
    _before_reset.reset();
    return true;
  }
  const std::optional<bool> same = _prefix_matches(before.cursor.offset, before.cursor.sha256);
  if (!same) return false;
  if (*same) {
    InstructionsCursor& cursor = state.instructions;
    cursor = before.cursor;
    cursor.inode = st.inode;
    if (!cursor.buffer.empty()) {
      _deadline = _clock() + debounce;
    } else {
      _deadline.reset();
    }
    _save();
    output.log(TAG_SYSTEM, resumed_notice(cursor.offset));
  }
  _before_reset.reset();
  return true;
}

void Watcher::_poll_once() {
  InstructionsCursor& cursor = state.instructions;
  const std::optional<FileStatus> st = _status(path);
  if (!st || !st->regular) {
    _note_missing();
    return;
  }
  _missing_since.reset();

  if (st->size == 0) {
    _short_since.reset();
    if (cursor.offset != 0 || !cursor.buffer.empty()) _reset_for_empty_file(*st);
    return;
  }
  if (_before_reset && !_resume_after_reset(*st)) return;

  // A file shorter than the consumed prefix, or holding another prefix after it was found
  // shorter, is tampering only when it stays so: a save in place passes through both.
  if (st->size < cursor.offset) {
    const double now = _clock();
    if (!_short_since) _short_since = now;
    if (now - *_short_since >= REWRITE_GRACE)
      throw WatcherError(shortening_halt(st->size, cursor.offset));
    return;
  }
  if (_short_since) {
    const std::optional<bool> same = _prefix_matches(cursor.offset, cursor.sha256);
    if (!same) {
      _note_missing();
      return;
    }
    if (!*same) {
      if (_clock() - *_short_since >= REWRITE_GRACE) throw WatcherError(std::string(CHECKSUM_HALT));
      return;
    }
    _short_since.reset();
  }

  // The deadline is tested before any new byte is looked at: lines that arrived in the
  // interval in which it ran out are flushed as text, unparsed.
  const bool pending = !cursor.buffer.empty() || st->size > cursor.offset;
  if (pending && _deadline && _clock() >= *_deadline) {
    _flush_buffer();
    return;
  }
  if (st->size == cursor.offset) return;
  _consume_new_bytes(*st);
}

std::string Watcher::_read_prefix(std::int64_t length) const {
  ReadableFile file(path);
  if (!file.regular()) throw WatcherError(std::string(NOT_REGULAR_HALT));
  std::string bytes;
  file.read_blocks(length, [&](std::string_view block) { bytes.append(block); });
  return bytes;
}

void Watcher::_consume_new_bytes(const FileStatus& st) {
  InstructionsCursor& cursor = state.instructions;

  // The prefix is verified before anything new is taken. A file cut shorter since the
  // status check gives a shorter prefix and the same halt.
  Sha256 digest;
  std::string rest;
  {
    ReadableFile file(path);
    if (!file.regular()) {
      _note_missing();
      return;
    }
    const std::int64_t length =
        file.read_blocks(cursor.offset, [&](std::string_view block) { digest.update(block); });
    if (length != cursor.offset || digest.hex() != cursor.sha256)
      throw WatcherError(std::string(CHECKSUM_HALT));
    // Everything in the file now, even bytes that arrived after the status check.
    rest.reserve(static_cast<std::size_t>(std::max<std::int64_t>(st.size - cursor.offset, 0)));
    advise_huge_pages(rest);
    file.read_to_end(rest);
  }

  const std::size_t last_lf = rest.rfind('\n');
  if (last_lf == std::string::npos) {
    // A line still being written starts the count only when none runs, and never extends it.
    if (!_deadline) _deadline = _clock() + debounce;
    return;
  }
  // The chunk: complete lines only; a line still being written stays unconsumed. The
  // instruction texts are built inside the chunk's own storage and each is moved on, so a
  // large instruction is held about once.
  rest.resize(last_lf + 1);
  const std::int64_t new_offset = cursor.offset + static_cast<std::int64_t>(rest.size());
  digest.update(rest);
  DeltaTexts delta = take_delta(sanitize_utf8(std::move(rest)));

  // Commands first, wherever they stood in the chunk; then the instructions in file order.
  // The cursor is left untouched until both callbacks have saved.
  for (const Command& command : delta.commands) on_command(command);
  std::vector<std::string> texts;
  std::string new_buffer;
  const auto take_segment = [&](std::size_t i) {
    if (i == 0) return merge_buffer(cursor.buffer, std::move(delta.segments[0]));
    return std::move(delta.segments[i]).value_or(std::string());
  };
  if (delta.had_commit) {
    for (std::size_t i = 0; i + 1 < delta.segments.size(); ++i) texts.push_back(take_segment(i));
    new_buffer = take_segment(delta.segments.size() - 1);
  } else {
    new_buffer = take_segment(0);
  }
  for (std::string& text : texts)
    if (has_visible_text(text)) on_instruction(std::move(text));

  if (!new_buffer.empty()) {
    _deadline = _clock() + debounce;
  } else {
    _deadline.reset();
  }
  cursor.inode = st.inode;
  cursor.offset = new_offset;
  cursor.sha256 = digest.hex();
  cursor.buffer = std::move(new_buffer);
  _save();
}

void Watcher::_flush_buffer() {
  InstructionsCursor& cursor = state.instructions;
  const std::optional<FileStatus> st = _status(path);
  if (!st) throw file_error(ENOENT, "cannot take the status of", path);

  if (st->size > cursor.offset) {
    // One pass from the start of the file: every byte up to the size of this status check
    // goes into the digest, those after the consumed prefix also into the tail. Nothing
    // beyond that size is taken; the old prefix is not verified first.
    Sha256 digest;
    std::string tail;
    tail.reserve(static_cast<std::size_t>(st->size - cursor.offset));
    std::int64_t position = 0;
    ReadableFile file(path);
    if (!file.regular()) {
      _note_missing();
      return;
    }
    file.read_blocks(st->size, [&](std::string_view block) {
      digest.update(block);
      const std::int64_t skip = std::max<std::int64_t>(cursor.offset - position, 0);
      if (skip < static_cast<std::int64_t>(block.size()))
        tail.append(block.substr(static_cast<std::size_t>(skip)));
      position += static_cast<std::int64_t>(block.size());
    });
    std::string text = sanitize_utf8(std::move(tail));
    if (cursor.buffer.empty()) {
      cursor.buffer = std::move(text);
    } else if (!text.empty()) {
      cursor.buffer += '\n';
      cursor.buffer += text;
    }
    cursor.sha256 = digest.hex();
    cursor.offset = st->size;
    cursor.inode = st->inode;
  }

  // The queue saves while the cursor already stands after the tail and still holds the text
  // as buffer: a crash before the save below commits it again after the restart.
  if (has_visible_text(cursor.buffer)) on_instruction(std::string(cursor.buffer));
  cursor.buffer.clear();
  _deadline.reset();
  _save();
}

}  // namespace zererir
