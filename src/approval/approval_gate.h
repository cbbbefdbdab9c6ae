// The tool approval gate: the verdict on each tool use the engine asks about (the
// protocol-file guard, the deny rules, the always-allow list and the allow rules, then a
// numbered approval request that a person decides or the time-out denies), and the approval
// commands that decide the requests. A request and its command meet through one ApprovalWait
// per approval id.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_wait.h"
#include "config/config.h"
#include "engine/options.h"
#include "intake/protocol.h"
#include "record/events.h"
#include "record/output.h"
#include "record/state.h"

namespace zererir {

// The tools the engine is always allowed to run without asking; the audit of unasked tool
// uses leaves them out.
inline constexpr std::array<std::string_view, 4> AUTO_APPROVED_TOOLS = {"Read", "Glob", "Grep",
                                                                        "LS"};

// The log entry of a tool use that the deny rule `rule` refused.
std::string denied_by_rule_line(std::string_view rule, std::string_view summary);

// A verdict on one permission request, and whether it is the deny of an approval wait that
// timed out, which fails the instruction for good.
struct GateVerdict {
  engine::PermissionVerdict verdict;
  bool timed_out = false;
};

// How the audit takes a tool use that ran without a permission request.
enum class UnaskedUse {
  refused,  // a deny rule covers it: the engine refused it itself (`rule` names the rule)
  allowed,  // a tool always allowed, or a rule the engine was handed for the attempt
  unasked,  // outside everything allowed: the log says it ran without approval
};
struct UnaskedVerdict {
  UnaskedUse use = UnaskedUse::unasked;
  std::string rule;
};

// The references must outlive the gate. All members run on the daemon's one event loop.
class ApprovalGate {
 public:
  // Rewrites status.json with a state name; the gate's owner knows the rest of the snapshot.
  using StatusWriter = std::function<void(std::string_view state_name)>;

  // The approval time-out is fixed here from the configuration. Requests, decisions and
  // time-outs are told to `events`.
  ApprovalGate(const Config& config, State& state, std::string state_path, const Output& output,
               StatusWriter write_status, Events& events);

  // The rules an engine attempt is handed: those it may apply without asking (the always-allow
  // list and the allow rules, as they are now) and those it must refuse by itself (the
  // credential's rules and the deny rules, which the engine lets win over allowed ones).
  std::vector<std::string> allowed_rules() const;
  std::vector<std::string> disallowed_rules() const;
  // An engine attempt starts with `handed` as its allowed rules. The engine applies these
  // itself, so when it asks about a use one of them covers, it wants a person to decide.
  void attempt_started(std::vector<std::string> handed) { _handed = std::move(handed); }
  const std::vector<std::string>& handed_rules() const { return _handed; }
  // How the audit takes a use of `tool` that ran without a permission request.
  UnaskedVerdict judge_unasked_use(const std::string& tool,
                                   const nlohmann::ordered_json& input) const;

  // The verdict on one permission request: a deny when the input aims at a protocol file or
  // a deny rule covers the use; an allow (logged with its rule) when a rule the engine cannot
  // know covers it (an entry kept during this attempt, a rule of a file-writing tool), no
  // deny rule may, the engine gave no reason for caution and the path is none that always
  // needs a person; else a new approval request (saved, logged with the engine's reason,
  // shown as "waiting_approval", announced) and its wait: the decision's verdict, or after
  // the time-out a deny that interrupts the run, marked as timed out. `summary` is what the
  // request shows of the tool use. A cancelled wait passes the cancellation on and leaves
  // the approval pending.
  asio::awaitable<GateVerdict> can_use_tool(std::string tool_name, nlohmann::ordered_json input,
                                            std::string summary,
                                            engine::PermissionContext context = {});

  // Applies an approval command; called by the watcher's poll, never suspends.
  void handle_command(const Command& command);

  // Records the decision on an undecided approval, removes it, logs it and wakes its wait;
  // an unknown or decided id is logged and ignored. An "always" keeps the tool's name, or
  // with always_scope "command" the rule for what was approved, on the always-allow list.
  void apply_decision(std::int64_t approval_id, ApprovalDecision decision,
                      const std::string& reason, bool always = false);

  // Removes every approval with that id and saves the state.
  void remove_approval(std::int64_t approval_id);

  // How long at least one approval wait has been open since the gate was made, an open wait
  // counted up to now: the time a person, not the engine, took.
  std::chrono::steady_clock::duration waiting_time() const;
  bool waiting() const { return _open_waits > 0; }

  // The longest approval wait: approve_timeout_min minutes, fixed at construction; tests
  // shorten it.
  std::chrono::milliseconds approve_timeout;
  // The waits in progress. The waiting request owns its wait; the map only finds it, so a
  // wait never outlives the event loop its timer belongs to.
  std::map<std::int64_t, std::weak_ptr<ApprovalWait>> _approval_futures;

 private:
  const Config& config;
  State& state;
  const std::string state_path;
  const Output& output;
  const StatusWriter write_status;
  Events& events;
  // The engine's home, where its shell start-up files and settings lie; empty when unknown.
  const std::string home;
  // The allowed rules of the attempt in progress.
  std::vector<std::string> _handed;
  // What an "always" on each open request of this process would keep; none when the use
  // cannot be held by a rule. Requests of an earlier process are gone at the start.
  std::map<std::int64_t, std::optional<std::string>> _always_entries;
  // The waits open now, since when at least one has been, and the time before that.
  std::size_t _open_waits = 0;
  std::chrono::steady_clock::time_point _waits_opened;
  std::chrono::steady_clock::duration _waited{0};
  friend class OpenWait;

  // The always-allow entry or allow rule that lets the gate allow the use without a person:
  // one the engine was not handed (so it could not apply it), inside the limits of the
  // file-writing tools' rules; none when the engine gave a reason for caution.
  std::optional<std::string> _own_rule(const std::string& tool, const nlohmann::ordered_json& input,
                                       const engine::PermissionContext& context) const;
  // Whether the engine said why it asks: its own caution in words, or a path outside the
  // workspace.
  bool _engine_cautious(const engine::PermissionContext& context) const;
  // What an "always" on this use would keep, by the configured scope; none when the use
  // cannot be held by a rule.
  std::optional<std::string> _always_entry(const std::string& tool,
                                           const nlohmann::ordered_json& input) const;
  // Puts what an "always" on `approval_id` keeps on the always-allow list; the extra log
  // entry that says what was kept, or why nothing was, when there is one.
  std::optional<std::string> _keep_always(std::int64_t approval_id, const std::string& tool);
};

}  // namespace zererir
