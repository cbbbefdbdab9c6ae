#include "queue.h"

#include <stdexcept>
#include <utility>

#include "text.h"

namespace {

std::string instruction_label(std::int64_t instruction_id) {
  return "指令 #" + std::to_string(instruction_id) + " ";
}

}  // namespace

TaskQueue::TaskQueue(State& state, std::string state_path, const Output& output)
    : state(state), state_path(std::move(state_path)), output(output) {}

std::int64_t TaskQueue::push(std::string text) {
  const std::int64_t id = state.next_instruction_id();
  const std::string preview = _preview(text, QUEUE_PREVIEW_LIMIT);
  state.queue.push_back(QueueEntry{id, std::move(text)});
  state.save(state_path);
  output.log(TAG_USER, instruction_label(id) + "已受理：" + preview);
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
  _finish(TAG_SYSTEM, instruction_label(instruction_id) + "完成" + std::string(detail));
}

void TaskQueue::mark_failed(std::int64_t instruction_id, std::string_view reason) {
  _finish(TAG_ERROR, instruction_label(instruction_id) + "失败：" + std::string(reason));
}

void TaskQueue::mark_interrupted(std::int64_t instruction_id, std::string_view reason) {
  _finish(TAG_SYSTEM,
          instruction_label(instruction_id) + "因" + std::string(reason) + "中断，未自动重试");
}

bool TaskQueue::empty() const { return state.queue.empty(); }

std::vector<std::string> TaskQueue::pending_snapshot() const {
  std::vector<std::string> previews;
  previews.reserve(state.queue.size());
  for (const QueueEntry& entry : state.queue)
    previews.push_back(_preview(entry.text, QUEUE_PREVIEW_LIMIT));
  return previews;
}

void TaskQueue::_finish(std::string_view tag, const std::string& message) {
  state.current.reset();
  state.save(state_path);
  output.log(tag, message);
}
