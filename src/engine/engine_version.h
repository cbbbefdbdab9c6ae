// The engine versions the client supports, and how an engine's version is read.
//
// The approval gate holds only where the engine asks before it uses a tool. Some engine
// versions run writing shell commands without asking, so a run refuses an engine older than
// MINIMUM_ENGINE_VERSION. The versions are those of the npm package
// @anthropic-ai/claude-code; `claude --version` prints e.g. "2.1.347 (Claude Code)".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version_number.h"
#include "engine/engine_versions.h"

namespace engine {

// PINNED_ENGINE_VERSION and MINIMUM_ENGINE_VERSION come from engine-versions.env, through
// engine/engine_versions.h, which the build makes from it.

// The permission mode every run must report; any other lets tool uses skip the callback.
inline constexpr std::string_view REQUIRED_PERMISSION_MODE = "default";
// How long `--version` may take before the engine counts as unusable.
inline constexpr std::chrono::seconds VERSION_QUERY_LIMIT{10};

// A version as numbers, compared part by part from the left; a missing part counts as 0.
using EngineVersion = zererir::VersionNumber;

// The version at the start of `text`: two or more decimal numbers joined by ".", optionally
// followed by a "-" or "+" suffix (ignored), then the end or a blank and anything. So both
// "2.1.347" and "2.1.347 (Claude Code)" read as 2.1.347. Nothing when the text has no such
// start.
std::optional<EngineVersion> parse_engine_version(std::string_view text);

// From this version on, a run started with --resume reports in total_cost_usd what the
// whole session has cost, the earlier runs included; before it, what the run itself cost.
inline constexpr std::string_view FIRST_VERSION_WITH_SESSION_COST = "2.1.277";

// Whether a resumed run of an engine reporting `version` reports the session's cost.
bool reports_session_cost(std::string_view version);

// The refusal text for an engine reporting `version` (a bare version or a --version answer),
// or nothing when it is supported. An unreadable version is refused too.
std::optional<std::string> unsupported_version_reason(std::string_view version);

// Runs `path --version` with our environment plus `environment`, waits at most `limit` on
// the caller's executor, and returns the first line of its standard output (without the
// newline). Throws EngineError(start) when it cannot run, fails, prints nothing or takes too
// long; cancelling the wait kills and reaps it, and throws asio::system_error.
asio::awaitable<std::string> ask_engine_version(
    std::string path, std::map<std::string, std::string> environment = {},
    std::chrono::milliseconds limit = VERSION_QUERY_LIMIT);

// ask_engine_version, asked once per executable: a successful answer is kept for `path` as
// long as the file there keeps its identity (device, inode, size, modification time), so a
// replaced engine is asked again. Failures are not kept.
asio::awaitable<std::string> ask_cached_engine_version(
    std::string path, std::map<std::string, std::string> environment = {});

// The same two, for a caller without an event loop: each runs one of its own until the
// answer is there.
std::string query_engine_version(const std::string& path,
                                 const std::map<std::string, std::string>& environment = {},
                                 std::chrono::milliseconds limit = VERSION_QUERY_LIMIT);
std::string cached_engine_version(const std::string& path,
                                  const std::map<std::string, std::string>& environment = {});

}  // namespace engine
