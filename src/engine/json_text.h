// Texts read from and written as the engine's JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace engine {

// The text member `key` of `object`; a missing member, or one that is no text (null
// included), reads as the empty text.
std::string text_member(const nlohmann::ordered_json& object, const char* key);

// `value` in its compact form, on one line; bytes that are not UTF-8 are replaced.
std::string compact_json(const nlohmann::ordered_json& value);

// A JSON text as it is; any other value in its compact form.
std::string text_or_compact_json(const nlohmann::ordered_json& value);

}  // namespace engine
