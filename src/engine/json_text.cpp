/*
 * Reads and writes the engine's JSON texts leniently, so that odd input gives a usable text
 * instead of an exception.
 */
#include "engine/json_text.h"

namespace engine {

using nlohmann::ordered_json;

std::string text_member(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

std::string compact_json(const ordered_json& value) {
  // Indent -1 keeps it on one line; by default dump would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string text_or_compact_json(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : compact_json(value);
}

}  // namespace engine
