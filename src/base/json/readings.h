// Readings of parsed JSON values: their members, as texts, as whole numbers, as empty or not.
// The engine client reads its messages with them, the daemon its configuration, its state file
// and the engine's tool inputs. Each works on both nlohmann::json and nlohmann::ordered_json;
// callers put their own messages on a refusal.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zererir {

// Whether `bytes` begin with the UTF-8 byte-order mark, which the JSON parser would skip.
bool starts_with_byte_order_mark(std::string_view bytes);

// A JSON value in its compact form, as it appears in a file; bytes that are not UTF-8 are
// replaced.
template <typename Json>
std::string compact_text(const Json& value);

// A JSON text as it is; any other value in its compact form.
template <typename Json>
std::string text_or_compact(const Json& value);

// The member `key` of `object`; nullptr when it has none, and for any value that is no object.
template <typename Json>
const Json* member(const Json& object, std::string_view key);

// The text member `key` of `object`; a missing member, one that is no text (null included),
// and any member of a value that is no object read as the empty text.
template <typename Json>
std::string text_member(const Json& object, const char* key);

// The empty values: null, false, zero, and the empty text, array and object.
template <typename Json>
bool is_empty_value(const Json& value);
// The same for a member looked up by pointer: an absent member (nullptr) is empty too.
template <typename Json>
bool is_empty_value(const Json* value) {
  return value == nullptr || is_empty_value(*value);
}

// A number written without fraction and exponent that fits 64 signed bits; booleans are not
// numbers here.
template <typename Json>
std::optional<std::int64_t> json_integer(const Json& value);

// Why a value is no whole number.
enum class WholeNumberError { none, not_whole, out_of_range, not_finite };

struct WholeNumber {
  std::int64_t value = 0;
  WholeNumberError error = WholeNumberError::none;  // value is 0 unless none
};

// A whole number read leniently: integers as they are, other numbers truncated toward zero,
// booleans as 1 and 0, texts holding an optionally signed decimal whole number between
// whitespace. Anything else is not_whole; an infinite or NaN number is not_finite; a number
// beyond 64 signed bits is out_of_range.
template <typename Json>
WholeNumber whole_number(const Json& value);

}  // namespace zererir
