// Scenarios for the scripted test doubles and what an engine is given to reach them.
//
// - fake:: builds the steps of a fake engine scenario (tests/fakes/fake_engine.cpp describes
//   the format): a scenario is {"steps": [...]} for every start alike, or {"runs": [[...], ...]}
//   with one list of steps per start (the last repeats).
// - e2e:: names the real engine the end-to-end tests run and builds the scripted model
//   endpoint's replies (tests/fakes/model_endpoint.cpp describes its scenario), with the
//   environment the engine needs to reach that endpoint.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "test_support.h"

extern char** environ;

namespace zererir {

namespace fake {

using nlohmann::ordered_json;

// A Bash tool use as a permission request names it.
inline ordered_json bash(const std::string& command) {
  return {{"tool_name", "Bash"}, {"input", {{"command", command}}}};
}

// A step that asks about all these tool uses at once.
inline ordered_json ask(const std::vector<ordered_json>& tool_uses) {
  ordered_json step = ordered_json::object();
  step["ask"] = tool_uses;
  return step;
}

// The result step that ends a run after `turns` turns at `cost` US dollars, as the engine
// reports them; the session id is left out when none is given.
inline ordered_json result(int turns, const std::optional<std::string>& session = std::nullopt,
                           bool error = false, double cost = 0) {
  ordered_json members = {{"subtype", error ? "error_during_execution" : "success"},
                          {"is_error", error},
                          {"num_turns", turns},
                          {"total_cost_usd", cost}};
  if (session) members["session_id"] = *session;
  return {{"result", members}};
}

// The arguments every engine start gets, whatever the configuration.
inline const std::vector<std::string> ENGINE_ARGUMENTS = {"--output-format",
                                                          "stream-json",
                                                          "--verbose",
                                                          "--input-format",
                                                          "stream-json",
                                                          "--permission-prompt-tool",
                                                          "stdio",
                                                          "--setting-sources",
                                                          "",
                                                          "--permission-mode",
                                                          "default"};

// A step of assistant text, and the step after which the engine waits until it is stopped.
inline ordered_json text(const std::string& said) { return {{"text", said}}; }
inline const ordered_json HANG = {{"hang", true}};

}  // namespace fake

namespace e2e {

using nlohmann::ordered_json;

// The model the configurations name; the scripted endpoint answers any.
inline const std::string MODEL = "scripted-model";

// The engine the tests run: ZERERIR_TEST_ENGINE when that is set and not empty (so one build
// can test several engine versions), else the one the build names; "" when there is none.
inline std::string engine_exe() {
  const char* chosen = std::getenv("ZERERIR_TEST_ENGINE");
  return chosen != nullptr && *chosen != '\0' ? chosen : ENGINE_EXE;
}

// True when no engine is configured; such tests call GTEST_SKIP() in their set-up.
inline bool engine_missing() { return engine_exe().empty(); }

// Removes inherited variables that could point the engine at another endpoint or account.
inline void drop_engine_environment() {
  std::vector<std::string> foreign;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE")) foreign.push_back(name);
  }
  for (const auto& name : foreign) ::unsetenv(name.c_str());
}

// The variables an engine run is given, as the daemon gives them, to reach the scripted
// endpoint at `base_url` with `token`, HOME at `home` and loopback exempt from any proxy.
inline std::map<std::string, std::string> engine_environment(const std::string& base_url,
                                                             const std::string& token,
                                                             const std::string& home) {
  return {{"HOME", home},
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"no_proxy", "127.0.0.1,localhost"},
          {"ANTHROPIC_BASE_URL", base_url},
          {"ANTHROPIC_AUTH_TOKEN", token},
          {"ANTHROPIC_DEFAULT_OPUS_MODEL", MODEL},
          {"ANTHROPIC_DEFAULT_SONNET_MODEL", MODEL},
          {"ANTHROPIC_DEFAULT_HAIKU_MODEL", MODEL},
          {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

// One reply of the scripted model: a single text block.
inline ordered_json text_reply(const std::string& text) {
  return ordered_json::array({{{"type", "text"}, {"text", text}}});
}

// One reply of the scripted model: a single tool use.
inline ordered_json tool_reply(const std::string& name, const ordered_json& input) {
  return ordered_json::array({{{"type", "tool_use"}, {"name", name}, {"input", input}}});
}

// One reply of the scripted model: a Bash tool use running `command`.
inline ordered_json bash_reply(const std::string& command) {
  return tool_reply("Bash", {{"command", command}, {"description", "Run a command"}});
}

// What the engine charges for the scripted model, a name it does not know: its default
// prices, in dollars a token (seen on every engine version tested).
inline constexpr double USD_PER_INPUT_TOKEN = 5e-6;
inline constexpr double USD_PER_OUTPUT_TOKEN = 25e-6;

// `reply` reporting as many output tokens (and no input) as the engine prices at `usd`.
inline ordered_json priced(const ordered_json& reply, double usd) {
  const auto output_tokens = static_cast<std::int64_t>(usd / USD_PER_OUTPUT_TOKEN + 0.5);
  return {{"content", reply}, {"usage", {{"input_tokens", 0}, {"output_tokens", output_tokens}}}};
}

// A scenario's usage that makes every reply without its own free of charge.
inline const ordered_json FREE_USAGE = {{"input_tokens", 0}, {"output_tokens", 0}};

// A request refused with HTTP status 403: the engine does not try it again, and ends its run
// at once with an error result that still reports what the replies before it cost.
inline ordered_json refusal(const std::string& message) {
  return {{"error", {{"status", 403}, {"type", "permission_error"}, {"message", message}}}};
}

// The value of option `name` (e.g. "--max-turns") on an engine command line, given there as
// "NAME=VALUE" or as "NAME" "VALUE"; none when it is not there.
inline std::optional<std::string> option_value(const std::vector<std::string>& arguments,
                                               const std::string& name) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].starts_with(name + "=")) return arguments[i].substr(name.size() + 1);
    if (arguments[i] == name && i + 1 < arguments.size()) return arguments[i + 1];
  }
  return std::nullopt;
}

// A scenario of the scripted model: `replies` in turn, then "Nothing more to do." for ever.
inline ordered_json replies(std::initializer_list<ordered_json> replies) {
  ordered_json listed = ordered_json::array();
  for (const ordered_json& reply : replies) listed.push_back(reply);
  return {{"replies", listed}, {"default", text_reply("Nothing more to do.")}};
}

// The recorded form of the Authorization header the engine sends for `auth_key`.
inline std::string credential_digest(const std::string& auth_key) {
  return "sha256:" + sha256_hex("Bearer " + auth_key);
}

}  // namespace e2e

}  // namespace zererir
