// The messages a run hands to its caller, and the JSON lines spoken with the engine.
//
// The engine writes one JSON object per line on its standard output and reads one per line
// on its standard input. Only what a caller needs is kept; unknown types and members are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace engine {

struct TextBlock {
  std::string text;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::ordered_json input = nlohmann::ordered_json::object();  // members in engine order
};

// Blocks of other types (thinking and the like) are dropped when a message is read.
using ContentBlock = std::variant<TextBlock, ToolUseBlock>;

// One assistant line; usually a single block.
struct AssistantMessage {
  std::vector<ContentBlock> content;
};

// The end of a run as the engine reports it. Missing or null members read as empty.
struct ResultMessage {
  std::string subtype;  // e.g. "success", "error_during_execution"
  bool is_error = false;
  std::int64_t num_turns = 0;  // also 0 when not a whole number from 0 to 2^63 - 1
  std::string session_id;
  std::string result;
  std::vector<std::string> errors;
  // What the run cost in US dollars by the engine's own price table; none when the member is
  // missing or not a finite number of 0 or more.
  std::optional<double> total_cost_usd;
};

// A line of tool results the engine feeds back to the model: the ids of the tool uses whose
// results it carries, in order. Lines without a tool result are not passed on.
struct ToolResultMessage {
  std::vector<std::string> tool_use_ids;
};

// Returned by Run::next() once the engine's output has ended normally; every later call
// returns it again.
struct EndOfStream {};

using Message = std::variant<AssistantMessage, ResultMessage, ToolResultMessage, EndOfStream>;

// The assistant, result or tool-result message in `line`, or nothing for any other line.
std::optional<Message> message_from_json(const nlohmann::ordered_json& line);

// The lines the client writes, each without its trailing newline.
std::string initialize_request_line(const std::string& request_id);
std::string prompt_line(const std::string& prompt);

// prompt_line(prompt) in pieces, so that a large prompt is never held a second time as a
// whole line: the prompt is escaped a piece at a time as the pieces are taken.
class PromptLinePieces {
 public:
  // Each piece escapes about this many bytes of the prompt.
  static constexpr std::size_t PIECE_BYTES = 64 * 1024;

  explicit PromptLinePieces(std::string prompt);

  // The next piece of the line; empty once the whole line has been taken.
  std::string next();

 private:
  enum class Part { opening, content, closing, done };

  std::string _prompt;
  std::size_t _position = 0;  // in _prompt, of the first byte not yet escaped
  Part _part = Part::opening;
};
std::string allow_response_line(const std::string& request_id, const nlohmann::ordered_json& input);
std::string deny_response_line(const std::string& request_id, const std::string& message,
                               bool interrupt);
std::string error_response_line(const std::string& request_id, const std::string& error);

}  // namespace engine
