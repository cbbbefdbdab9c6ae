// The persisted state of the daemon (.state.json), its records, and the JSON layout it shares
// with status.json.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zererir {

inline constexpr int STATE_VERSION = 1;

// The consumed prefix as it stood before the instructions file was emptied, kept until the
// watcher has seen what the file holds again; the watcher owns its meaning.
struct CursorBeforeReset {
  std::int64_t offset = 0;
  std::string sha256;
  std::string buffer;
  std::string head;  // the first bytes of the consumed prefix (UTF-8); empty when not known

  friend bool operator==(const CursorBeforeReset&, const CursorBeforeReset&) = default;
};

// How far the instructions file has been consumed; the watcher owns its meaning.
struct InstructionsCursor {
  std::string path;
  std::int64_t inode = 0;
  std::int64_t offset = 0;
  std::string sha256;  // 64 lower-case hex digits of the consumed bytes; empty before adoption
  std::string buffer;  // consumed instruction text not yet committed
  // Set only while a reset for an emptied file is pending; saved only then, so a state file
  // without it reads as it always did.
  std::optional<CursorBeforeReset> before_reset = std::nullopt;

  friend bool operator==(const InstructionsCursor&, const InstructionsCursor&) = default;
};

// What a person decided about a tool use.
enum class ApprovalDecision { allow, deny };

// One request of the engine to use a tool, waiting for a person's decision.
struct Approval {
  std::int64_t id = 0;
  std::string tool;
  std::string summary;
  std::string since;                         // local time of the request, "%H:%M:%S"
  std::optional<ApprovalDecision> decision;  // none while undecided
  std::string reason;                        // the reason of a denial
  // A decision a loaded file holds that is neither "allow" nor "deny", kept as it was read so
  // the file is written back unchanged; empty otherwise.
  std::string unrecognised_decision{};

  // Whether the approval carries a decision, a recognised one or not.
  bool decided() const { return decision.has_value() || !unrecognised_decision.empty(); }

  friend bool operator==(const Approval&, const Approval&) = default;
};

// What an instruction had used of its limits when it was put back in the queue, so that it
// goes on with what is left of them, after a restart too.
struct LimitsUsed {
  std::int64_t attempts = 0;  // the attempts that count against the retries
  std::int64_t turns = 0;
  std::int64_t running_ms = 0;  // running time, the approval waits not counted
  double cost_usd = 0;          // what the engine reported
  // At most this much more, spent by attempts that reported no cost (their budgets).
  double unknown_cost_usd = 0;
  // The part of unknown_cost_usd that the session's next figure will cover.
  double unsettled_cost_usd = 0;

  friend bool operator==(const LimitsUsed&, const LimitsUsed&) = default;
};

// An accepted instruction: waiting in the queue, or the one in progress.
struct QueueEntry {
  std::int64_t id = 0;
  std::string text;
  // Set only on an instruction put back in the queue (and kept while it runs again); saved
  // only then, so a state file without it reads as it always did.
  std::optional<LimitsUsed> used = std::nullopt;

  friend bool operator==(const QueueEntry&, const QueueEntry&) = default;
};

// What the workspace spent on one local calendar day, against the daily cap.
struct DailySpend {
  std::string date;  // "YYYY-MM-DD"
  double cost_usd = 0;

  friend bool operator==(const DailySpend&, const DailySpend&) = default;
};

// Raised by State::load when the file holds something the daemon must not start on; the
// file is left as it is.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon's whole memory. Every change is followed by save() at once, so the file always
// matches memory at a suspension point. State does not remember its path.
struct State {
  InstructionsCursor instructions;
  std::optional<std::string> session_id;
  std::optional<std::string> session_started;
  std::int64_t instruction_seq = 0;
  std::int64_t approval_seq = 0;
  std::vector<Approval> pending_approvals;
  std::vector<std::string> always_allow = {"Read", "Glob", "Grep", "LS"};
  std::vector<QueueEntry> queue;
  std::optional<QueueEntry> current;
  // Kept only while a daily cap is configured; saved only then, after everything else, so a
  // state file without it reads as it always did.
  std::optional<DailySpend> daily_spend;
  // What the session reported as its whole cost in its last result; kept only while a cost
  // limit is configured, saved only then.
  std::optional<double> session_cost_usd;
  int version = STATE_VERSION;

  // Reads the state file; a missing, unreadable, non-JSON or non-object file gives the
  // defaults. Throws StateError, naming the file and the cause, for content the daemon must
  // not start on (bytes that are not UTF-8, an unconvertible whole number, a wrong type of
  // instructions, pending_approvals or queue); the file is never written here.
  static State load(const std::string& path);
  // Rewrites the whole file through atomic_write_text.
  void save(const std::string& path) const;

  // Pre-increment their counter, so the first id is 1; a counter at the largest whole number
  // throws std::overflow_error and stays as it is, since ids are never handed out twice.
  std::int64_t next_instruction_id();
  std::int64_t next_approval_id();
  void add_approval(const Approval& approval);
  // The first approval with that id, decided or not; nullptr when there is none. The pointer
  // stays valid until pending_approvals changes.
  Approval* find_approval(std::int64_t approval_id);
  std::vector<Approval> undecided_approvals() const;
  void clear_approvals();

  friend bool operator==(const State&, const State&) = default;
};

// The shared layout of status.json and .state.json: two-space indentation, non-ASCII text
// unescaped, control characters as \u00xx, one LF at the end.
std::string render_document(const nlohmann::ordered_json& document);

// A text, or JSON null when absent.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text);

}  // namespace zererir
