/*
 * Moves instructions through a State that outlives each call: waiting entries sit in state.queue
 * and the one in progress in state.current. push adds at the back, pop moves the front entry to
 * current, and a mark_ method then clears current, or put_back returns it to the front. Each of
 * these steps saves the state before it logs, counts or notifies, so a save that throws reports
 * nothing. The three mark_ methods share _finish for the save and the log entry, and
 * _notify_finished for the metrics and the notifier.
 */
#include "queue.h"

#include <stdexcept>
#include <utility>

#include "metrics.h"
#include "notify.h"
#include "text.h"

namespace zererir {

namespace {

// The log entries of the queue, by what they report.

std::string instruction_label(std::int64_t instruction_id) {
  return "指令 #" + std::to_string(instruction_id) + " ";
}

std::string accepted_line(std::int64_t instruction_id, std::string_view preview) {
  return instruction_label(instruction_id) + "已受理：" + std::string(preview);
}

// The detail follows with no separator, so a caller brings its own: id 7 with an empty detail
// gives "指令 #7 完成".
std::string done_line(std::int64_t instruction_id, std::string_view detail) {
  return instruction_label(instruction_id) + "完成" + std::string(detail);
}

std::string failed_line(std::int64_t instruction_id, std::string_view reason) {
  return instruction_label(instruction_id) + "失败：" + std::string(reason);
}

std::string interrupted_line(std::int64_t instruction_id, std::string_view reason) {
  return instruction_label(instruction_id) + "因" + std::string(reason) + "中断，未自动重试";
}

}  // namespace

TaskQueue::TaskQueue(State& state, std::string state_path, const Output& output)
    : state(state), state_path(std::move(state_path)), output(output) {}

std::int64_t TaskQueue::push(std::string text) {
  const std::int64_t id = state.next_instruction_id();
  // Taken before the text is moved into its entry below; afterwards `text` no longer holds it.
  const std::string preview = _preview(text, QUEUE_PREVIEW_LIMIT);
  state.queue.push_back(QueueEntry{id, std::move(text)});
  state.save(state_path);
  output.log(TAG_USER, accepted_line(id, loggable_text(preview, false)));
  if (metrics) metrics->instruction_accepted();
  if (on_push) on_push();
  return id;
}

const QueueEntry& TaskQueue::pop() {
  if (state.queue.empty()) throw std::logic_error("TaskQueue::pop on an empty queue");
  state.current = std::move(state.queue.front());
  // Erased only after the move above, which still needs the front element; the entries behind it
  // keep their order.
  state.queue.erase(state.queue.begin());
  state.save(state_path);
  if (metrics) metrics->instruction_started();
  return *state.current;
}

void TaskQueue::mark_done(std::int64_t instruction_id, std::string_view detail,
                          const std::optional<InstructionUsage>& usage) {
  // Must come before _finish, which clears current; afterwards the preview would come out empty.
  const std::string preview = _finished_preview(instruction_id);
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
  // No usage is passed and none is logged for an interruption.
  _notify_finished(instruction_id, "interrupted", reason, preview);
}

void TaskQueue::put_back(std::int64_t instruction_id) {
  if (!state.current || state.current->id != instruction_id)
    throw std::logic_error("TaskQueue::put_back of an instruction that is not current");
  state.queue.insert(state.queue.begin(), std::move(*state.current));
  // Moving the entry out leaves the optional engaged, so without the reset the save would also
  // write a current instruction.
  state.current.reset();
  state.save(state_path);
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
  // Another id, or no current, gives an empty preview rather than an error, so a finish still goes
  // through.
  if (!state.current || state.current->id != instruction_id) return "";
  return _preview(state.current->text, QUEUE_PREVIEW_LIMIT);
}

void TaskQueue::_notify_finished(std::int64_t instruction_id, std::string_view outcome,
                                 std::string_view detail, const std::string& preview,
                                 const std::optional<InstructionUsage>& usage) const {
  if (metrics) metrics->instruction_finished(outcome);
  if (notifier != nullptr)
    notifier->instruction_finished(instruction_id, outcome, detail, preview, usage);
}

void TaskQueue::_log_usage(const std::optional<InstructionUsage>& usage) const {
  if (usage) output.log(TAG_SYSTEM, usage_line(*usage));
}

// The message is built by the caller from the id and its reason, so it does not depend on current,
// which is gone by the time it is logged.
void TaskQueue::_finish(std::string_view tag, const std::string& message) {
  state.current.reset();
  state.save(state_path);
  output.log(tag, message);
}

}  // namespace zererir
