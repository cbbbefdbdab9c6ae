#include "engine/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/json/readings.h"

namespace engine {

namespace {

using nlohmann::ordered_json;

// The prompt line around its content, as the JSON library writes the object compactly.
constexpr std::string_view PROMPT_LINE_OPENING =
    R"({"type":"user","message":{"role":"user","content":)";
constexpr std::string_view PROMPT_LINE_CLOSING =
    R"(},"parent_tool_use_id":null,"session_id":"default"})";

// A whole number from 0 to 2^63 - 1, written with or without a fraction; anything else counts
// as absent.
std::optional<std::int64_t> turn_count(const ordered_json& value) {
  constexpr double TWO_TO_THE_63 = 9223372036854775808.0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return number;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Compared in floating point first: converting a double outside the range is undefined.
    if (!(number >= 0 && number < TWO_TO_THE_63) || std::trunc(number) != number)
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::vector<ContentBlock> content_blocks(const ordered_json& content) {
  std::vector<ContentBlock> blocks;
  if (content.is_string()) {
    blocks.push_back(TextBlock{content.get<std::string>()});
    return blocks;
  }
  if (!content.is_array()) return blocks;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string type = zererir::text_member(block, "type");
    if (type == "text") {
      blocks.push_back(TextBlock{zererir::text_member(block, "text")});
    } else if (type == "tool_use") {
      ToolUseBlock tool{zererir::text_member(block, "id"), zererir::text_member(block, "name")};
      const auto input = block.find("input");
      if (input != block.end() && input->is_object()) tool.input = *input;
      blocks.push_back(std::move(tool));
    }
  }
  return blocks;
}

AssistantMessage assistant_message(const ordered_json& line) {
  AssistantMessage message;
  const auto body = line.find("message");
  if (body == line.end() || !body->is_object()) return message;
  const auto content = body->find("content");
  if (content != body->end()) message.content = content_blocks(*content);
  return message;
}

ResultMessage result_message(const ordered_json& line) {
  ResultMessage result;
  result.subtype = zererir::text_member(line, "subtype");
  const auto is_error = line.find("is_error");
  result.is_error = is_error != line.end() && is_error->is_boolean() && is_error->get<bool>();
  const auto turns = line.find("num_turns");
  if (turns != line.end()) result.num_turns = turn_count(*turns).value_or(0);
  result.session_id = zererir::text_member(line, "session_id");
  result.result = zererir::text_member(line, "result");
  const auto cost = line.find("total_cost_usd");
  if (cost != line.end() && cost->is_number() && std::isfinite(cost->get<double>()) &&
      cost->get<double>() >= 0)
    result.total_cost_usd = cost->get<double>();
  const auto errors = line.find("errors");
  if (errors != line.end() && errors->is_array()) {
    for (const auto& error : *errors) result.errors.push_back(zererir::text_or_compact(error));
  }
  return result;
}

// The tool results sit in the content of the line's message, as blocks of type
// "tool_result" naming their tool use.
std::optional<Message> tool_result_message(const ordered_json& line) {
  const auto body = line.find("message");
  if (body == line.end() || !body->is_object()) return std::nullopt;
  const auto content = body->find("content");
  if (content == body->end() || !content->is_array()) return std::nullopt;
  ToolResultMessage results;
  for (const auto& block : *content) {
    if (block.is_object() && zererir::text_member(block, "type") == "tool_result")
      results.tool_use_ids.push_back(zererir::text_member(block, "tool_use_id"));
  }
  if (results.tool_use_ids.empty()) return std::nullopt;
  return results;
}

// Where the piece of `text` that starts at `from` ends: about `size` bytes on, and never in
// front of a continuation byte of UTF-8. The JSON library replaces a broken or cut-off
// sequence when the byte after it is no continuation byte, the same whether that byte opens
// the next piece or not, so each piece is escaped exactly as inside the whole text.
std::size_t piece_end(const std::string& text, std::size_t from, std::size_t size) {
  const auto is_continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  const std::size_t limit = std::min(text.size(), from + size);
  std::size_t end = limit;
  // A sequence is at most four bytes long: three steps back find its start.
  for (int step = 0; step < 3 && end > from + 1 && end < text.size() && is_continuation(end);
       ++step)
    --end;
  if (end < text.size() && is_continuation(end)) {
    end = limit;  // no start of a sequence near: the piece runs on to the next one
    while (end < text.size() && is_continuation(end)) ++end;
  }
  return end;
}

// `text` escaped as the content of a JSON string, without the quotes around it.
std::string escaped_content(std::string_view text) {
  const std::string quoted = zererir::compact_text(ordered_json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

std::string control_response_line(const std::string& request_id, ordered_json response) {
  ordered_json body = {{"subtype", "success"}, {"request_id", request_id}};
  body["response"] = std::move(response);
  return zererir::compact_text(
      ordered_json{{"type", "control_response"}, {"response", std::move(body)}});
}

}  // namespace

std::optional<Message> message_from_json(const ordered_json& line) {
  if (!line.is_object()) return std::nullopt;
  const std::string type = zererir::text_member(line, "type");
  if (type == "assistant") return assistant_message(line);
  if (type == "result") return result_message(line);
  if (type == "user") return tool_result_message(line);
  return std::nullopt;
}

std::string initialize_request_line(const std::string& request_id) {
  return zererir::compact_text(ordered_json{{"type", "control_request"},
                                            {"request_id", request_id},
                                            {"request", {{"subtype", "initialize"}}}});
}

std::string prompt_line(const std::string& prompt) {
  PromptLinePieces pieces(prompt);
  std::string line;
  for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) line += piece;
  return line;
}

PromptLinePieces::PromptLinePieces(std::string prompt) : _prompt(std::move(prompt)) {}

std::string PromptLinePieces::next() {
  switch (_part) {
    case Part::opening:
      _part = _prompt.empty() ? Part::closing : Part::content;
      return std::string(PROMPT_LINE_OPENING) + '"';
    case Part::content: {
      const std::size_t end = piece_end(_prompt, _position, PIECE_BYTES);
      std::string piece =
          escaped_content(std::string_view(_prompt).substr(_position, end - _position));
      _position = end;
      if (_position == _prompt.size()) {
        _part = Part::closing;
        std::string().swap(_prompt);  // escaped to its end: the prompt is no longer needed
      }
      return piece;
    }
    case Part::closing:
      _part = Part::done;
      return '"' + std::string(PROMPT_LINE_CLOSING);
    case Part::done:
      break;
  }
  return std::string();
}

std::string allow_response_line(const std::string& request_id, const ordered_json& input) {
  return control_response_line(request_id, {{"behavior", "allow"}, {"updatedInput", input}});
}

std::string deny_response_line(const std::string& request_id, const std::string& message,
                               bool interrupt) {
  return control_response_line(
      request_id, {{"behavior", "deny"}, {"message", message}, {"interrupt", interrupt}});
}

std::string error_response_line(const std::string& request_id, const std::string& error) {
  ordered_json body = {{"subtype", "error"}, {"request_id", request_id}, {"error", error}};
  return zererir::compact_text(
      ordered_json{{"type", "control_response"}, {"response", std::move(body)}});
}

}  // namespace engine
