#include "queue.h"

#include <stdexcept>
#include <utility>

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
  const std::string preview = _preview(text, QUEUE_PREVIEW_LIMIT);
  state.queue.push_back(QueueEntry{id, std::move(text)});
  state.save(state_path);
  output.log(TAG_USER, accepted_line(id, preview));
  return id;
}

QueueEntry TaskQueue::pop() {
  if (state.queue.empty()) throw std::logic_error("TaskQueue::pop on an empty queue");
  QueueEntry entry = std::move(state.queue.front());
  state.queue.erase(state.queue.begin());
  state.current = entry;
  state.save(state_path);
  return entry;
}

void TaskQueue::mark_done(std::int64_t instruction_id, std::string_view detail) {
  const std::optional<QueueEntry> finished = state.current;
  _finish(TAG_SYSTEM, done_line(instruction_id, detail));
  _notify_finished(finished, instruction_id, "done", detail);
}

void TaskQueue::mark_failed(std::int64_t instruction_id, std::string_view reason) {
  const std::optional<QueueEntry> finished = state.current;
  _finish(TAG_ERROR, failed_line(instruction_id, reason));
  _notify_finished(finished, instruction_id, "failed", reason);
}

void TaskQueue::mark_interrupted(std::int64_t instruction_id, std::string_view reason) {
  const std::optional<QueueEntry> finished = state.current;
  _finish(TAG_SYSTEM, interrupted_line(instruction_id, reason));
  _notify_finished(finished, instruction_id, "interrupted", reason);
}

bool TaskQueue::empty() const { return state.queue.empty(); }

std::vector<std::string> TaskQueue::pending_snapshot() const {
  std::vector<std::string> previews;
  previews.reserve(state.queue.size());
  for (const QueueEntry& entry : state.queue)
    previews.push_back(_preview(entry.text, QUEUE_PREVIEW_LIMIT));
  return previews;
}

void TaskQueue::_notify_finished(const std::optional<QueueEntry>& finished,
                                 std::int64_t instruction_id, std::string_view outcome,
                                 std::string_view detail) const {
  if (notifier == nullptr) return;
  const bool known = finished && finished->id == instruction_id;
  notifier->instruction_finished(instruction_id, outcome, detail,
                                 known ? _preview(finished->text, QUEUE_PREVIEW_LIMIT) : "");
}

void TaskQueue::_finish(std::string_view tag, const std::string& message) {
  state.current.reset();
  state.save(state_path);
  output.log(tag, message);
}

}  // namespace zererir
