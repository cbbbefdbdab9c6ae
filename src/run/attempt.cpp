// One attempt runs on the daemon's one event loop, inside the worker's step that awaits it;
// its suspension points are the wait for the engine's next message and, inside the
// permission callback, the wait for an approval decision.
#include "run/attempt.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

#include "base/interrupt.h"
#include "base/json/readings.h"
#include "base/text.h"
#include "engine/engine_error.h"
#include "rules/credential_rules.h"

namespace zererir {

namespace {

constexpr std::string_view ERROR_RESULT_DETAIL = "引擎返回错误结果";
constexpr std::size_t SESSION_PREFIX_LENGTH = 16;
constexpr std::size_t SUMMARY_VALUE_LIMIT = 30;
constexpr std::size_t SUMMARY_MEMBER_COUNT = 3;
// How soon the running-time limit looks again while the clock stands still, or when the
// allowance is all but used.
constexpr std::chrono::milliseconds RUNNING_TIME_RECHECK{100};

using json = nlohmann::ordered_json;

std::string done_detail(std::int64_t turns) { return "（共 " + std::to_string(turns) + " 轮）"; }

std::string session_line(std::string_view session_prefix) {
  return "会话已建立/续接：" + std::string(session_prefix) + "…";
}

// The failure of one attempt: its kind name and its text, made fit for output.log (its line
// feeds kept, as it is written unchanged).
AttemptFailure describe(const std::exception& error) {
  if (const auto* engine_error = dynamic_cast<const engine::EngineError*>(&error))
    return {std::string(engine_error->kind_name()), loggable_text(engine_error->what(), true)};
  if (dynamic_cast<const std::system_error*>(&error))
    return {"SystemError", loggable_text(error.what(), true)};
  return {std::string(GENERIC_FAILURE_KIND), loggable_text(error.what(), true)};
}

// Ends a run once its running time reaches its allowance, as the daemon's stop ends one. The
// clock stands still while an approval wait is open, so that case only looks again later.
struct RunningTimeLimit {
  asio::steady_timer timer;
  engine::Run* run;
  bool ran_out = false;

  static std::shared_ptr<RunningTimeLimit> start(const asio::any_io_executor& executor,
                                                 engine::Run& run, TimeExcludingApprovals clock,
                                                 InstructionLimits::Duration allowance) {
    auto watch =
        std::make_shared<RunningTimeLimit>(RunningTimeLimit{asio::steady_timer(executor), &run});
    asio::co_spawn(executor, watch->watch(watch, clock, allowance), asio::detached);
    return watch;
  }

  // The run has ended: the watch lets go of it and stops.
  void stop() {
    run = nullptr;
    timer.cancel();
  }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<RunningTimeLimit> self,
                                     TimeExcludingApprovals clock,
                                     InstructionLimits::Duration allowance) {
    while (self->run != nullptr) {
      const InstructionLimits::Duration left = allowance - clock.running();
      if (left <= InstructionLimits::Duration::zero() && !clock.approval_open()) {
        self->ran_out = true;
        self->run->cancel();
        co_return;
      }
      self->timer.expires_after(std::max<InstructionLimits::Duration>(left, RUNNING_TIME_RECHECK));
      asio::error_code ignored;
      co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
};

// Stops the watch however the attempt ends.
struct RunningTimeLimitRelease {
  const std::shared_ptr<RunningTimeLimit>& watch;
  ~RunningTimeLimitRelease() {
    if (watch) watch->stop();
  }
};

}  // namespace

// Whether a failure is the stop of the daemon rather than a failed attempt: the stop leaves
// the instruction current. A save that gave up for a pending interrupt is that stop too.
bool is_stop(const asio::cancellation_state& cancellation, const std::exception& error) {
  if (cancellation.cancelled() != asio::cancellation_type::none) return true;
  if (dynamic_cast<const Interrupted*>(&error)) return true;
  const auto* system_error = dynamic_cast<const std::system_error*>(&error);
  return system_error && system_error->code() == asio::error::operation_aborted;
}

Attempt::Attempt(const Config& config, State& state, std::string state_path, const Output& output,
                 ApprovalGate& gate, Events& events)
    : config(config),
      state(state),
      state_path(std::move(state_path)),
      output(output),
      gate(gate),
      events(events),
      workspace(config.workspace) {}

asio::awaitable<AttemptOutcome> Attempt::run(const std::string& prompt,
                                             std::optional<double> budget,
                                             std::optional<InstructionLimits::Duration> time_left) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<RunningTimeLimit> watch;
  try {
    _last_result.reset();
    _approval_timed_out = false;
    _open_tool_uses.clear();
    _asked_tool_use_ids.clear();
    engine::Options options = _build_options(prompt, budget);
    gate.attempt_started(options.allowed_tools);
    engine::Run run(executor, std::move(options));
    if (time_left)
      watch = RunningTimeLimit::start(executor, run, TimeExcludingApprovals(gate), *time_left);
    const RunningTimeLimitRelease release{watch};
    _reports_session_cost = false;
    while (true) {
      const engine::Message message = co_await run.next();
      if (std::holds_alternative<engine::EndOfStream>(message)) break;
      _handle_message(message);
      // Known once a result came, even if the run fails after it.
      if (_last_result) _reports_session_cost = run.reports_session_cost();
    }
    events.engine_version_seen(run.engine_version());
    _record_session();
  } catch (const std::exception& error) {
    const bool stopping = cancellation.cancelled() != asio::cancellation_type::none;
    if (!stopping && watch && watch->ran_out) co_return AttemptLimitReached{Limit::time};
    if (is_stop(cancellation, error)) throw;
    co_return describe(error);
  }
  if (_last_result && _last_result->subtype == MAX_TURNS_SUBTYPE)
    co_return AttemptLimitReached{Limit::turns};
  if (_last_result && _last_result->subtype == MAX_BUDGET_SUBTYPE)
    co_return AttemptLimitReached{Limit::cost};
  if (_last_result && _last_result->is_error) co_return AttemptErrorResult{_result_error_detail()};
  co_return AttemptDone{_last_result ? done_detail(_last_result->num_turns) : ""};
}

std::string Attempt::_result_error_detail() const {
  if (_last_result && !_last_result->result.empty()) return _last_result->result;
  if (_last_result && !_last_result->errors.empty()) {
    std::string joined;
    for (const std::string& error : _last_result->errors)
      joined += (joined.empty() ? "" : "; ") + error;
    return joined;
  }
  return std::string(ERROR_RESULT_DETAIL);
}

std::map<std::string, std::string> Attempt::_build_env() const {
  std::map<std::string, std::string> environment = {
      {"ANTHROPIC_BASE_URL", config.endpoint},
      {std::string(ENGINE_CREDENTIAL_VARIABLE),
       config.auth_key.empty() ? std::string(ABSENT_CREDENTIALS) : config.auth_key},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", config.model},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", config.model},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", config.model},
      {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
  if (!engine_shell.empty()) environment[std::string(ENGINE_SHELL_PREFIX_VARIABLE)] = engine_shell;
  return environment;
}

engine::Options Attempt::_build_options(const std::string& prompt, std::optional<double> budget) {
  engine::Options options;
  options.prompt = prompt;
  options.working_directory = workspace;
  options.environment = _build_env();
  // Copies: later additions reach the next attempt.
  options.allowed_tools = gate.allowed_rules();
  options.disallowed_tools = gate.disallowed_rules();
  options.can_use_tool = [this](std::string tool_name, json input,
                                engine::PermissionContext context) {
    return _can_use_tool(std::move(tool_name), std::move(input), std::move(context));
  };
  if (state.session_id && !state.session_id->empty()) options.resume = *state.session_id;
  options.effort = config.effort;
  options.executable = config.cli_path;
  options.max_turns = config.max_turns;
  options.max_budget_usd = budget;
  return options;
}

void Attempt::_handle_message(const engine::Message& message) {
  if (const auto* result = std::get_if<engine::ResultMessage>(&message)) {
    _last_result = *result;
    return;
  }
  if (const auto* results = std::get_if<engine::ToolResultMessage>(&message)) {
    _audit_tool_results(*results);
    return;
  }
  const auto* assistant = std::get_if<engine::AssistantMessage>(&message);
  if (assistant == nullptr) return;
  for (const engine::ContentBlock& block : assistant->content) {
    if (const auto* text = std::get_if<engine::TextBlock>(&block)) {
      if (is_blank_utf8(text->text)) continue;
      std::u32string decoded = decode_utf8(text->text);
      while (!decoded.empty() && is_whitespace(decoded.back())) decoded.pop_back();
      output.log(TAG_REPLY, loggable_text(encode_utf8(decoded), true));
    } else if (const auto* tool_use = std::get_if<engine::ToolUseBlock>(&block)) {
      output.log(TAG_TOOL, loggable_text(_tool_summary(tool_use->name, tool_use->input), false));
      if (!tool_use->id.empty()) _open_tool_uses[tool_use->id] = *tool_use;
    }
  }
}

// The engine runs some tools without asking (commands it takes for read-only, and more on
// older versions). A person can only audit what the log shows, so every such use of a tool
// outside the allowed ones gets an entry once its result is back.
void Attempt::_audit_tool_results(const engine::ToolResultMessage& results) {
  for (const std::string& id : results.tool_use_ids) {
    const auto found = _open_tool_uses.find(id);
    if (found == _open_tool_uses.end()) continue;
    const engine::ToolUseBlock tool_use = std::move(found->second);
    _open_tool_uses.erase(found);
    if (_asked_tool_use_ids.contains(id)) continue;
    const std::string summary = _tool_summary(tool_use.name, tool_use.input);
    const UnaskedVerdict verdict = gate.judge_unasked_use(tool_use.name, tool_use.input);
    if (verdict.use == UnaskedUse::refused) {
      output.log(TAG_SYSTEM, loggable_text(denied_by_rule_line(verdict.rule, summary), false));
      continue;
    }
    if (verdict.use == UnaskedUse::allowed) continue;
    output.log(TAG_SYSTEM, std::string(UNASKED_TOOL_USE_PREFIX) + loggable_text(summary, false));
    events.unasked_tool_use();
  }
}

std::string Attempt::_tool_summary(std::string_view name, const json& input) {
  const std::string tool(name);
  for (std::string_view key : {"file_path", "notebook_path", "path", "pattern"}) {
    const json* value = member(input, key);
    if (!is_empty_value(value)) return tool + " " + text_or_compact(*value);
  }
  if (const json* command = member(input, "command"); !is_empty_value(command))
    return tool + ": " + _preview(text_or_compact(*command), COMMAND_PREVIEW_LIMIT);
  std::string summary = tool;
  std::size_t shown = 0;
  if (input.is_object()) {
    for (const auto& [key, value] : input.items()) {
      if (shown++ == SUMMARY_MEMBER_COUNT) break;
      summary +=
          " " + key + "=" +
          cut_to_code_points(text_or_compact(value), SUMMARY_VALUE_LIMIT, SUMMARY_VALUE_LIMIT);
    }
  }
  return trim_utf8(summary);
}

void Attempt::_record_session() {
  if (!_last_result || _last_result->session_id.empty() ||
      _last_result->session_id == state.session_id)
    return;
  state.session_id = _last_result->session_id;
  if (!state.session_started) state.session_started = Output::_timestamp();
  state.save(state_path);
  output.log(TAG_SYSTEM,
             session_line(cut_to_code_points(_last_result->session_id, SESSION_PREFIX_LENGTH,
                                             SESSION_PREFIX_LENGTH)));
}

asio::awaitable<engine::PermissionVerdict> Attempt::_can_use_tool(
    std::string tool_name, json input, engine::PermissionContext context) {
  _asked_tool_use_ids.insert(context.tool_use_id);
  std::string summary = _tool_summary(tool_name, input);
  GateVerdict verdict = co_await gate.can_use_tool(std::move(tool_name), std::move(input),
                                                   std::move(summary), std::move(context));
  if (verdict.timed_out) _approval_timed_out = true;
  co_return std::move(verdict.verdict);
}

}  // namespace zererir
