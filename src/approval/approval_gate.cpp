// From the recording of a request to the registration of its wait nothing suspends, so an
// approval command, which the watcher applies between suspension points, always finds the
// wait of a recorded request; fulfilling a wait that is done does nothing, so a decision and
// a time-out never both take effect.
#include "approval/approval_gate.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <filesystem>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/local_time.h"
#include "base/text.h"
#include "rules/credential_rules.h"
#include "rules/file_rules.h"
#include "rules/permission_rule.h"
#include "rules/protocol_guard.h"

namespace zererir {

namespace {

constexpr std::string_view TIMED_OUT_MESSAGE = "审批超时，已自动拒绝";
// Stands in for the reason when a deny command gives none; a reason that was given goes to the
// engine as it was written.
constexpr std::string_view USER_DENIED_MESSAGE = "用户拒绝";
constexpr std::string_view ALWAYS_SUFFIX = "（always，此后不再询问）";
// Longest approval wait the timer is given (about a century): far beyond any real wait,
// and small enough that the deadline cannot overflow the clock.
constexpr std::int64_t LONGEST_APPROVAL_WAIT_MIN = 100LL * 365 * 24 * 60;

// The texts of the gate's log entries and answers to the engine, by what they report.

std::string protocol_write_refusal(std::string_view name) {
  return "禁止写入协议文件 " + std::string(name) + "，请改用其他方式";
}

std::string approval_request_line(std::int64_t approval_id, std::string_view tool,
                                  std::string_view summary) {
  return "#" + std::to_string(approval_id) + " " + std::string(tool) + ": " + std::string(summary);
}

// `minutes` is the configured value, not the one the constructor caps, so a setting above the cap
// is logged as it was configured.
std::string approval_timed_out_line(std::int64_t approval_id, std::int64_t minutes) {
  return "审批 #" + std::to_string(approval_id) + " 超时（" + std::to_string(minutes) +
         " 分钟），自动拒绝";
}

// `id` as the command wrote it or as the number it stands for.
std::string invalid_approval_line(std::string_view id) {
  return "#" + std::string(id) + "：无效或已处理的审批编号，命令已忽略";
}

std::string approved_line(std::int64_t approval_id, bool always) {
  return "审批 #" + std::to_string(approval_id) + " 已通过" +
         (always ? std::string(ALWAYS_SUFFIX) : "");
}

std::string denied_line(std::int64_t approval_id, std::string_view reason) {
  return "审批 #" + std::to_string(approval_id) + " 已拒绝" +
         (reason.empty() ? "" : "：" + std::string(reason));
}

std::string rule_refusal(std::string_view rule) {
  return "该操作被拒绝规则 " + std::string(rule) + " 禁止";
}

std::string rule_added_line(std::string_view rule) {
  return "已添加始终允许规则：" + std::string(rule);
}

std::string allowed_by_rule_line(std::string_view rule, std::string_view summary) {
  return "按允许规则 " + std::string(rule) + " 允许：" + std::string(summary);
}

// Why the engine asked, as it said it: its words, and the path its check stopped at.
std::string engine_reason_line(std::int64_t approval_id, const engine::PermissionContext& context) {
  // Either part may be empty. A reason "a" with path "/x" gives "a；涉及路径 /x", while the path alone
  // gives "涉及路径 /x" without the separator.
  std::string reasons = context.decision_reason;
  if (!context.blocked_path.empty())
    reasons += (reasons.empty() ? "" : "；") + std::string("涉及路径 ") + context.blocked_path;
  return "审批 #" + std::to_string(approval_id) + " 引擎说明：" + reasons;
}

// Logged when `always` was asked for a file-writing tool but no entry could be kept; other tools
// get not_held_line instead.
std::string file_not_held_line(std::int64_t approval_id) {
  return "审批 #" + std::to_string(approval_id) +
         " 的文件在工作区之外或路径含通配符，无法写成精确规则，仅本次通过，下次仍会询问";
}

std::string not_held_line(std::int64_t approval_id) {
  return "审批 #" + std::to_string(approval_id) +
         " 的操作无法写成精确规则（复合命令、重定向、展开或通配符），仅本次通过，下次仍会询问";
}

std::string revoked_line(std::string_view entry) {
  return std::string(entry) + " 已列入 revoke_always，仅本次通过，下次仍会询问";
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Outside the unnamed namespace, unlike the helpers above, so it has external linkage and other
// sources can call it too.
std::string denied_by_rule_line(std::string_view rule, std::string_view summary) {
  return "按拒绝规则 " + std::string(rule) + " 拒绝：" + std::string(summary);
}

// Counts one approval wait as open for as long as it lives, however the wait ends.
class OpenWait {
 public:
  explicit OpenWait(ApprovalGate& gate) : _gate(gate) {
    // Only the step from zero to one sets the start, so overlapping waits are timed as one span.
    // Waits running from 0 to 10 s and from 5 to 12 s add 12 s together, not 17.
    if (_gate._open_waits++ == 0) _gate._waits_opened = std::chrono::steady_clock::now();
  }
  // Runs on an answer, a time-out and an exception alike. The last wait to close adds the whole
  // span; the earlier ones only lower the count.
  ~OpenWait() {
    if (--_gate._open_waits == 0)
      _gate._waited += std::chrono::steady_clock::now() - _gate._waits_opened;
  }
  // A copy would lower the count a second time when destroyed without having raised it.
  OpenWait(const OpenWait&) = delete;
  OpenWait& operator=(const OpenWait&) = delete;

 private:
  ApprovalGate& _gate;
};

// The timeout is capped before it becomes a duration, as a very large configured number could
// overflow in later clock arithmetic. A home directory that can't be found is kept as an empty
// string.
ApprovalGate::ApprovalGate(const Config& config, State& state, std::string state_path,
                           const Output& output, StatusWriter write_status, Events& events)
    : approve_timeout(
          std::chrono::minutes(std::min(config.approve_timeout_min, LONGEST_APPROVAL_WAIT_MIN))),
      config(config),
      state(state),
      state_path(std::move(state_path)),
      output(output),
      write_status(std::move(write_status)),
      events(events),
      home(home_directory().value_or("")) {}

// The checks run from strictest to loosest: protocol files, deny rules, allow rules, then a
// person. The parameters are taken by value because the coroutine suspends while it waits, and a
// reference to a caller's temporary could dangle by then.
asio::awaitable<GateVerdict> ApprovalGate::can_use_tool(std::string tool_name,
                                                        nlohmann::ordered_json input,
                                                        std::string summary,
                                                        engine::PermissionContext context) {
  // Comes before every rule, so no allow entry can open a protocol file for writing.
  if (const auto name = protocol_write_target(config.workspace, input))
    co_return GateVerdict{engine::PermissionVerdict::denied(protocol_write_refusal(*name))};
  const EntryMatch denied = first_match(config.deny_rules, tool_name, input);
  if (denied.match == RuleMatch::yes) {
    // The log line carries the summary of the use, while the engine's answer names only the rule.
    output.log(TAG_SYSTEM, loggable_text(denied_by_rule_line(denied.entry, summary), false));
    co_return GateVerdict{engine::PermissionVerdict::denied(rule_refusal(denied.entry))};
  }
  // A use a deny rule may cover is let through by no allow rule: a person decides.
  if (denied.match == RuleMatch::no) {
    if (const std::optional<std::string> rule = _own_rule(tool_name, input, context)) {
      output.log(TAG_SYSTEM, loggable_text(allowed_by_rule_line(*rule, summary), false));
      co_return GateVerdict{engine::PermissionVerdict::allowed()};
    }
  }

  // From here to the registration of the wait nothing suspends, so no command can reach
  // the approval before its wait exists.
  Approval approval;
  approval.id = state.next_approval_id();
  approval.tool = tool_name;
  // `summary` is moved from here on, so the lines below read approval.summary.
  approval.summary = std::move(summary);
  approval.since = local_time("%H:%M:%S");
  // Worked out now because the approval record isn't given the input: when the decision arrives,
  // _keep_always has only the id and the tool name to go by.
  _always_entries[approval.id] = _always_entry(tool_name, input);
  state.add_approval(approval);
  // Saved before the request is announced, so an id that appears in the log is already in the
  // state document.
  state.save(state_path);
  output.log(
      TAG_APPROVAL,
      loggable_text(approval_request_line(approval.id, approval.tool, approval.summary), false));
  const std::string engine_reason =
      context.engine_cautious() ? engine_reason_line(approval.id, context) : "";
  if (!engine_reason.empty()) output.log(TAG_SYSTEM, loggable_text(engine_reason, true));
  events.approval_requested(approval.id, tool_name, approval.summary, config.approve_timeout_min,
                            context.decision_reason, context.blocked_path);
  write_status("waiting_approval");
  // Asio answers this co_await at once without suspending, so the unbroken stretch up to the
  // registration holds.
  auto wait = std::make_shared<ApprovalWait>(co_await asio::this_coro::executor);
  // The map holds the wait weakly; this coroutine's frame owns it. apply_decision must therefore
  // lock the entry before using it.
  _approval_futures[approval.id] = wait;

  // Stays empty when the time runs out, which is how a time-out is told from a denial.
  std::optional<ApprovalAnswer> decision;
  try {
    // Scoped to the try block, so the waiting time is closed before either the handler or the code
    // below runs.
    const OpenWait open(*this);
    decision = co_await wait->wait_for(approve_timeout);
  } catch (...) {
    // The run ended or the daemon stops: the approval stays pending until the next start.
    _approval_futures.erase(approval.id);
    throw;
  }
  if (!decision) {
    // Taken out of the state first, so an approval command that comes later finds no such id and
    // is reported as invalid.
    remove_approval(approval.id);
    output.log(TAG_ERROR, approval_timed_out_line(approval.id, config.approve_timeout_min));
    events.approval_timed_out(approval.id, approval.tool);
    _approval_futures.erase(approval.id);
    co_return GateVerdict{engine::PermissionVerdict::denied(std::string(TIMED_OUT_MESSAGE), true),
                          true};
  }
  // apply_decision has already removed the approval and saved the state, so only the map entry is
  // left to clear.
  _approval_futures.erase(approval.id);
  write_status("working");
  if (decision->decision == ApprovalDecision::allow)
    co_return GateVerdict{engine::PermissionVerdict::allowed()};
  co_return GateVerdict{engine::PermissionVerdict::denied(
      decision->reason.empty() ? std::string(USER_DENIED_MESSAGE) : decision->reason, false)};
}

// Reads state.always_allow at each call, so an entry kept by an `always` decision is taken into
// account from the next call on.
std::vector<std::string> ApprovalGate::allowed_rules() const {
  return handed_allowed_rules(state.always_allow, config.allow_rules);
}

// The credential rules come first, then the configured deny rules, which can_use_tool and
// judge_unasked_use also match for themselves.
std::vector<std::string> ApprovalGate::disallowed_rules() const {
  std::vector<std::string> rules =
      credential_deny_rules(config.config_path, credentials_directory());
  rules.insert(rules.end(), config.deny_rules.begin(), config.deny_rules.end());
  return rules;
}

// Classifies a use for which the gate was not asked. Deny rules go first, so a tool that is both
// denied and auto-approved counts as refused. Only a definite match refuses here; one that merely
// may apply falls through to the allow checks.
UnaskedVerdict ApprovalGate::judge_unasked_use(const std::string& tool,
                                               const nlohmann::ordered_json& input) const {
  // The engine was given the deny rules and refused the use itself.
  if (const EntryMatch denied = first_match(config.deny_rules, tool, input);
      denied.match == RuleMatch::yes)
    return {UnaskedUse::refused, denied.entry};
  const bool auto_approved = std::find(AUTO_APPROVED_TOOLS.begin(), AUTO_APPROVED_TOOLS.end(),
                                       tool) != AUTO_APPROVED_TOOLS.end();
  if (auto_approved || first_match(_handed, tool, input).match == RuleMatch::yes)
    return {UnaskedUse::allowed, ""};
  return {UnaskedUse::unasked, ""};
}

// Handles the approve and deny commands and ignores any other kind. An id out of range is reported
// with the digits as they were typed, since the number itself isn't available.
void ApprovalGate::handle_command(const Command& command) {
  if (const auto* approve = std::get_if<ApproveCommand>(&command)) {
    if (approve->approval_id == ID_OUT_OF_RANGE) {
      output.log(TAG_ERROR, invalid_approval_line(approve->digits));
      return;
    }
    apply_decision(approve->approval_id, ApprovalDecision::allow, "", approve->always);
  } else if (const auto* deny = std::get_if<DenyCommand>(&command)) {
    if (deny->approval_id == ID_OUT_OF_RANGE) {
      output.log(TAG_ERROR, invalid_approval_line(deny->digits));
      return;
    }
    apply_decision(deny->approval_id, ApprovalDecision::deny, deny->reason);
  }
}

// Also works for an approval left pending by an earlier run: it is decided and removed, and with
// no wait registered the last step does nothing.
void ApprovalGate::apply_decision(std::int64_t approval_id, ApprovalDecision decision,
                                  const std::string& reason, bool always) {
  Approval* approval = state.find_approval(approval_id);
  // An id is decided once; a second command for it is reported and changes nothing.
  if (approval == nullptr || approval->decided()) {
    output.log(TAG_ERROR, invalid_approval_line(std::to_string(approval_id)));
    return;
  }
  approval->decision = decision;
  approval->reason = reason;
  const bool allowed = decision == ApprovalDecision::allow;
  // Must run before remove_approval, which erases the entry and the record that _keep_always
  // reads. After the removal `approval` no longer points to this record, so the lines below use
  // the parameters.
  const std::optional<std::string> kept =
      allowed && always ? _keep_always(approval_id, approval->tool) : std::nullopt;
  remove_approval(approval_id);  // one save carries the decision and the list
  output.log(TAG_SYSTEM, allowed ? approved_line(approval_id, always)
                                 : loggable_text(denied_line(approval_id, reason), true));
  if (kept) output.log(TAG_SYSTEM, loggable_text(*kept, false));
  events.approval_decided(approval_id, !allowed ? "deny" : always ? "always" : "allow");
  // Fulfilled last, so the waiting coroutine resumes with the approval removed and the state
  // saved. The lock fails if the coroutine's frame is gone.
  if (const auto found = _approval_futures.find(approval_id); found != _approval_futures.end()) {
    if (const auto wait = found->second.lock(); wait && !wait->done())
      wait->fulfil({decision, reason});
  }
}

// Returns the entry that lets the use through, or nothing when a person must decide. A cautious
// engine or a write that needs a person ends the search before any entry is looked at.
std::optional<std::string> ApprovalGate::_own_rule(const std::string& tool,
                                                   const nlohmann::ordered_json& input,
                                                   const engine::PermissionContext& context) const {
  if (_engine_cautious(context)) return std::nullopt;
  const bool writes_file = is_file_writing_tool(tool);
  if (writes_file && write_needs_person(config.workspace, home, input)) return std::nullopt;
  const auto covers = [&](const std::string& entry) {
    // An entry in _handed doesn't count here; judge_unasked_use is where those are matched.
    if (contains(_handed, entry)) return false;
    const ParsedRule parsed = parse_rule(entry);
    // A write is matched by path only if the entry parses and has a specifier; everything else
    // takes the general match. In the path case the tool must be the same, so an entry for one
    // writing tool doesn't cover another on the same path.
    if (!writes_file || !parsed.rule || !parsed.rule->specifier)
      return match_entry(entry, tool, input) == RuleMatch::yes;
    return parsed.rule->tool == tool &&
           path_rule_allows(*parsed.rule->specifier, config.workspace, input) == RuleMatch::yes;
  };
  // Entries kept by `always` are tried before the configured ones, so they are the ones named in
  // the log when both cover the use.
  for (const std::string& entry : state.always_allow)
    if (covers(entry)) return entry;
  for (const std::string& entry : config.allow_rules)
    if (covers(entry)) return entry;
  return std::nullopt;
}

// A stated reason is enough by itself, and a blocked path counts only if it lies outside the
// workspace. With workspace /w and no links, "/w/sub/../a" becomes "/w/a" and is not cautious,
// while "/w/../etc/x" becomes "/etc/x" and is. A path that can't be resolved counts as cautious.
bool ApprovalGate::_engine_cautious(const engine::PermissionContext& context) const {
  if (!context.decision_reason.empty()) return true;
  if (context.blocked_path.empty()) return false;
  std::error_code error;
  // The weak form accepts a path whose last parts don't exist yet, such as a file about to be
  // created.
  const auto path = std::filesystem::weakly_canonical(context.blocked_path, error);
  if (error) return true;
  const auto root = std::filesystem::weakly_canonical(config.workspace, error);
  return error || !is_inside(path, root);
}

// Outside command scope the entry is the bare tool name, which covers the whole tool. Within it
// the result is empty when the use can't be written as an exact rule.
std::optional<std::string> ApprovalGate::_always_entry(const std::string& tool,
                                                       const nlohmann::ordered_json& input) const {
  if (config.always_scope != AlwaysScope::command) return tool;
  if (is_file_writing_tool(tool)) return file_rule(tool, config.workspace, input);
  return scoped_rule(tool, input);
}

// Returns the line to log, or nothing when the entry was already kept or the whole tool was
// allowed. It changes only the list in memory; the caller's remove_approval saves it.
std::optional<std::string> ApprovalGate::_keep_always(std::int64_t approval_id,
                                                      const std::string& tool) {
  const bool scoped = config.always_scope == AlwaysScope::command;
  std::optional<std::string> entry = tool;
  if (scoped) {
    const auto found = _always_entries.find(approval_id);
    // No entry is found for an approval requested before a restart, since only can_use_tool fills
    // the map. It is then treated like a use that has no exact rule.
    entry = found == _always_entries.end() ? std::nullopt : found->second;
  }
  if (!entry) {
    const Approval* approval = state.find_approval(approval_id);
    return approval && is_file_writing_tool(approval->tool) ? file_not_held_line(approval_id)
                                                            : not_held_line(approval_id);
  }
  // Checked before the kept list, so a revoked entry is reported even if it is still in that list.
  if (contains(config.revoke_always, *entry)) return revoked_line(*entry);
  if (contains(state.always_allow, *entry)) return std::nullopt;
  state.always_allow.push_back(*entry);
  if (scoped) return rule_added_line(*entry);
  return std::nullopt;
}

// Drops the remembered entry together with the record. The state is saved even if the id matched
// nothing, and apply_decision relies on that save to store the new always entry.
void ApprovalGate::remove_approval(std::int64_t approval_id) {
  _always_entries.erase(approval_id);
  std::erase_if(state.pending_approvals,
                [&](const Approval& approval) { return approval.id == approval_id; });
  state.save(state_path);
}

// Includes the span still open: with 30 s already added and a wait opened 5 s ago, the result is
// 35 s.
std::chrono::steady_clock::duration ApprovalGate::waiting_time() const {
  if (_open_waits == 0) return _waited;
  return _waited + (std::chrono::steady_clock::now() - _waits_opened);
}

}  // namespace zererir
