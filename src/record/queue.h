// The persistent first-in, first-out queue of accepted instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/usage.h"
#include "record/events.h"
#include "record/output.h"
#include "record/state.h"

namespace zererir {

// Previews of queued instructions keep at most this many characters of the first line.
inline constexpr std::size_t QUEUE_PREVIEW_LIMIT = 60;

// Holds no entries of its own: the waiting entries are state.queue, the one in progress is
// state.current. Every change is saved to state_path before it is logged, so the log never
// reports what .state.json does not hold; acceptances, starts and finishes are told to
// `events`. The references must outlive the queue.
class TaskQueue {
 public:
  TaskQueue(State& state, std::string state_path, const Output& output, Events& events);

  // Queues the texts, in order, under the next instruction ids, saves once, then logs each
  // acceptance; returns the ids. The one save also carries what the caller changed in the
  // state before (the watcher's moved cursor), so entries and cursor land together. A log
  // entry that cannot be written after that save throws Halt: the instructions are kept, and
  // nothing is taken in twice.
  std::vector<std::int64_t> push_all(std::vector<std::string> texts);
  // push_all of one text; returns its id.
  std::int64_t push(std::string text);
  // Moves the front entry to current, saves, and returns current, which stays valid until
  // current changes: the text is held there and nowhere else. The queue must not be empty
  // (std::logic_error otherwise).
  const QueueEntry& pop();
  // Each clears current whatever it holds (the id only serves the message), saves, and logs;
  // the worker's finishes also log what the instruction used, in a line of its own. A save
  // that fails leaves current as it was, and throws.
  void mark_done(std::int64_t instruction_id, std::string_view detail = "",
                 const std::optional<InstructionUsage>& usage = std::nullopt);
  void mark_failed(std::int64_t instruction_id, std::string_view reason,
                   const std::optional<InstructionUsage>& usage = std::nullopt);
  void mark_interrupted(std::int64_t instruction_id, std::string_view reason);
  // Puts current back at the front of the queue with what it has `used` of its limits, to be
  // taken again later, and saves; nothing is logged. Current must hold `instruction_id`
  // (std::logic_error otherwise). A save that fails leaves current and the queue as they
  // were, and throws.
  void put_back(std::int64_t instruction_id, const LimitsUsed& used);
  // Whether no entry waits; an instruction in progress does not count.
  bool empty() const;
  // The preview of each waiting entry, front first.
  std::vector<std::string> pending_snapshot() const;

  State& state;
  const std::string state_path;
  const Output& output;
  Events& events;
  // Called after each acceptance, when set; the daemon wakes the worker with it.
  std::function<void()> on_push;

 private:
  void _finish(std::string_view tag, const std::string& message);
  // The preview the instruction_finished event shows: of current when it is the instruction
  // finished, else empty. Taken before the finish clears current.
  std::string _finished_preview(std::int64_t instruction_id) const;
  void _notify_finished(std::int64_t instruction_id, std::string_view outcome,
                        std::string_view detail, const std::string& preview,
                        const std::optional<InstructionUsage>& usage = std::nullopt) const;
  void _log_usage(const std::optional<InstructionUsage>& usage) const;
};

}  // namespace zererir
