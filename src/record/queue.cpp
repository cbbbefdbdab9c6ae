/*
 * Takes instructions from acceptance to their end by moving entries between state.queue and
 * state.current, with the state file written at each move. push_all appends a batch, pop takes the
 * front entry, and a mark_ method ends it or put_back returns it for another turn. Log entries and
 * events follow the save, so a listener hears only of moves the file holds. _finish and put_back
 * keep the old entry aside and restore it when the save throws.
 */
#include "record/queue.h"

#include <stdexcept>
#include <utility>

#include "base/halt.h"
#include "base/text.h"

namespace zererir {

namespace {

// The log entries of the queue, by what they report.

std::string instruction_label(std::int64_t instruction_id) {
  return "指令 #" + std::to_string(instruction_id) + " ";
}

std::string accepted_line(std::int64_t instruction_id, std::string_view preview) {
  return instruction_label(instruction_id) + "已受理：" + std::string(preview);
}

std::string done_line(std::int64_t instruction_id, std::string_view detail) {
  return instruction_label(instruction_id) + "完成" + std::string(detail);
}

std::string failed_line(std::int64_t instruction_id, std::string_view reason) {
  return instruction_label(instruction_id) + "失败：" + std::string(reason);
}

std::string interrupted_line(std::int64_t instruction_id, std::string_view reason) {
  return instruction_label(instruction_id) + "因" + std::string(reason) + "中断，未自动重试";
}

// The halt after an acceptance the log could not take: the instruction is queued and saved
// already, so the daemon stops rather than go on with a log that misses what it accepted.
std::string acceptance_unlogged_halt(std::int64_t instruction_id, std::string_view error) {
  return "无法在 output.log 记录" + instruction_label(instruction_id) + "的受理（" +
         std::string(error) + "）；该指令及之后受理的指令已保存在 .state.json 的队列中，已停机";
}

}  // namespace

TaskQueue::TaskQueue(State& state, std::string state_path, const Output& output, Events& events)
    : state(state), state_path(std::move(state_path)), output(output), events(events) {}

std::vector<std::int64_t> TaskQueue::push_all(std::vector<std::string> texts) {
  std::vector<std::int64_t> ids;
  std::vector<std::string> previews;
  ids.reserve(texts.size());
  previews.reserve(texts.size());
  for (std::string& text : texts) {
    // Ids rise in the order of the texts: with instruction_seq at 4, three texts get 5, 6 and 7.
    ids.push_back(state.next_instruction_id());
    // Previews are kept apart because the next line moves the text away, while logging has to wait
    // for the save.
    previews.push_back(_preview(text, QUEUE_PREVIEW_LIMIT));
    state.queue.push_back(QueueEntry{ids.back(), std::move(text)});
  }
  state.save(state_path);
  // The first entry that cannot be logged ends the loop. If 6 fails among 5, 6 and 7, then 5 is
  // logged and announced, while 6 and 7 are only in the saved queue and on_push is not called.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    try {
      output.log(TAG_USER, accepted_line(ids[i], loggable_text(previews[i], false)));
    } catch (const std::exception& error) {
      throw Halt(acceptance_unlogged_halt(ids[i], error.what()));
    }
    events.instruction_accepted(ids[i]);
  }
  // One call covers the whole batch. An empty batch still saves, for the caller's own changes to
  // the state, but wakes nobody.
  if (on_push && !ids.empty()) on_push();
  return ids;
}

std::int64_t TaskQueue::push(std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  // push_all returns one id for each text, so front() has an element here.
  return push_all(std::move(texts)).front();
}

const QueueEntry& TaskQueue::pop() {
  if (state.queue.empty()) throw std::logic_error("TaskQueue::pop on an empty queue");
  state.current = std::move(state.queue.front());
  state.queue.erase(state.queue.begin());
  state.save(state_path);
  // Told after the save, with the id read from current, since the front entry has been erased.
  events.instruction_started(state.current->id);
  return *state.current;
}

void TaskQueue::mark_done(std::int64_t instruction_id, std::string_view detail,
                          const std::optional<InstructionUsage>& usage) {
  const std::string preview = _finished_preview(instruction_id);
  // If this throws, on the save or on the log, neither the usage line nor the finished event
  // follows.
  _finish(TAG_SYSTEM, done_line(instruction_id, detail));
  _log_usage(usage);
  _notify_finished(instruction_id, "done", detail, preview, usage);
}

void TaskQueue::mark_failed(std::int64_t instruction_id, std::string_view reason,
                            const std::optional<InstructionUsage>& usage) {
  const std::string preview = _finished_preview(instruction_id);
  _finish(TAG_ERROR, failed_line(instruction_id, reason));
  _log_usage(usage);
  _notify_finished(instruction_id, "failed", reason, preview, usage);
}

void TaskQueue::mark_interrupted(std::int64_t instruction_id, std::string_view reason) {
  const std::string preview = _finished_preview(instruction_id);
  _finish(TAG_SYSTEM, interrupted_line(instruction_id, reason));
  // The usage is left to its default of none, which tells the listener that it is not known.
  _notify_finished(instruction_id, "interrupted", reason, preview);
}

void TaskQueue::put_back(std::int64_t instruction_id, const LimitsUsed& used) {
  if (!state.current || state.current->id != instruction_id)
    throw std::logic_error("TaskQueue::put_back of an instruction that is not current");
  std::optional<QueueEntry> running = std::move(state.current);
  // A moved-from optional stays engaged, so it has to be reset, or the save would write a hollow
  // current beside the queued entry.
  state.current.reset();
  // A copy, not a move: `running` must keep its text and its earlier figures for the restore
  // below.
  QueueEntry entry = *running;
  // Replaces the earlier figures rather than adding to them: an entry that held 1 attempt and is
  // put back with 2 is saved with 2.
  entry.used = used;
  // At the front, so the next pop takes it again before anything accepted later, under the same
  // id.
  state.queue.insert(state.queue.begin(), std::move(entry));
  try {
    state.save(state_path);
  } catch (...) {
    // Memory goes back to what the file holds: the instruction in progress.
    state.queue.erase(state.queue.begin());
    state.current = std::move(running);
    throw;
  }
}

bool TaskQueue::empty() const { return state.queue.empty(); }

std::vector<std::string> TaskQueue::pending_snapshot() const {
  std::vector<std::string> previews;
  previews.reserve(state.queue.size());
  for (const QueueEntry& entry : state.queue)
    previews.push_back(_preview(entry.text, QUEUE_PREVIEW_LIMIT));
  return previews;
}

std::string TaskQueue::_finished_preview(std::int64_t instruction_id) const {
  // The mark_ methods accept an id that is not current, so a mismatch yields an empty preview
  // instead of throwing.
  if (!state.current || state.current->id != instruction_id) return "";
  return _preview(state.current->text, QUEUE_PREVIEW_LIMIT);
}

void TaskQueue::_notify_finished(std::int64_t instruction_id, std::string_view outcome,
                                 std::string_view detail, const std::string& preview,
                                 const std::optional<InstructionUsage>& usage) const {
  events.instruction_finished(instruction_id, outcome, detail, preview, usage);
}

void TaskQueue::_log_usage(const std::optional<InstructionUsage>& usage) const {
  if (usage) output.log(TAG_SYSTEM, usage_line(*usage));
}

void TaskQueue::_finish(std::string_view tag, const std::string& message) {
  // Moved aside rather than copied, since the text may be very large; it is needed again only if
  // the save fails.
  std::optional<QueueEntry> finished = std::move(state.current);
  state.current.reset();
  try {
    state.save(state_path);
  } catch (...) {
    // Memory goes back to what the file holds: the instruction still in progress.
    state.current = std::move(finished);
    throw;
  }
  // Outside the try on purpose of order: once the save has succeeded, a log entry that throws does
  // not bring current back, as the file no longer holds it.
  output.log(tag, message);
}

}  // namespace zererir
