/*
 * Turns parsed JSON values into plain C++ ones without throwing on a wrong type: the type is
 * tested before get is called, and a mismatch comes back as nullptr, an empty text, nullopt or an
 * error code. text_member builds on member, and whole_number hands integers to json_integer and
 * texts to whole_number_text. The templates are defined here and instantiated at the end for the
 * two JSON types.
 */
#include "base/json/readings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace zererir {

namespace {

constexpr unsigned char BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};
// A double holds 2^63 exactly, but not the largest int64, 2^63 - 1, so the range test compares
// against this with >=.
constexpr double TWO_TO_THE_63 = 9223372036854775808.0;

WholeNumber whole_number_text(const std::string& text) {
  const std::string number = trim_utf8(text);
  std::size_t start = 0;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) start = 1;
  const bool all_digits = start < number.size() &&
                          std::all_of(number.begin() + static_cast<std::ptrdiff_t>(start),
                                      number.end(), [](char c) { return c >= '0' && c <= '9'; });
  // An empty text and a lone sign end here, as start is then not below the size; so do "1.5" and
  // "+-3".
  if (!all_digits) return {0, WholeNumberError::not_whole};
  // from_chars takes a minus sign but no plus sign.
  const char* first = number.data() + (number[0] == '+' ? 1 : 0);
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(first, number.data() + number.size(), result);
  // Only digits are left after the sign, so a failure here means overflow: "9223372036854775808"
  // is out of range, while "-9223372036854775808" still fits.
  if (error != std::errc() || end != number.data() + number.size())
    return {0, WholeNumberError::out_of_range};
  return {result, WholeNumberError::none};
}

}  // namespace

bool starts_with_byte_order_mark(std::string_view bytes) {
  return bytes.size() >= sizeof BYTE_ORDER_MARK &&
         std::memcmp(bytes.data(), BYTE_ORDER_MARK, sizeof BYTE_ORDER_MARK) == 0;
}

template <typename Json>
std::string compact_text(const Json& value) {
  // An indent of -1 keeps everything on one line; without the replace handler, dump would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
std::string text_or_compact(const Json& value) {
  return value.is_string() ? value.template get<std::string>() : compact_text(value);
}

template <typename Json>
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  // The pointer refers into `object`, so it is good only while that member stays in place.
  return found == object.end() ? nullptr : &*found;
}

template <typename Json>
std::string text_member(const Json& object, const char* key) {
  const Json* found = member(object, key);
  if (found == nullptr || !found->is_string()) return "";
  return found->template get<std::string>();
}

template <typename Json>
bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.template get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.template get<double>() == 0.0;
    case Json::value_t::string:
      return value.template get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    // Binary and discarded values end here and count as not empty.
    default:
      return false;
  }
}

template <typename Json>
std::optional<std::int64_t> json_integer(const Json& value) {
  // is_number_integer() holds for unsigned values too, so these are taken first; 2^63 would
  // otherwise come back as a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

template <typename Json>
WholeNumber whole_number(const Json& value) {
  if (value.is_boolean()) return {value.template get<bool>() ? 1 : 0, WholeNumberError::none};
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const std::optional<std::int64_t> number = json_integer(value);
    if (!number) return {0, WholeNumberError::out_of_range};
    return {*number, WholeNumberError::none};
  }
  if (value.is_number_float()) {
    // 2.9 gives 2 and -0.5 gives 0; infinity and NaN pass through trunc and are caught by the next
    // test.
    const double truncated = std::trunc(value.template get<double>());
    if (!std::isfinite(truncated)) return {0, WholeNumberError::not_finite};
    // Checked in floating point first: converting a double outside the range is undefined.
    if (truncated < -TWO_TO_THE_63 || truncated >= TWO_TO_THE_63)
      return {0, WholeNumberError::out_of_range};
    return {static_cast<std::int64_t>(truncated), WholeNumberError::none};
  }
  if (value.is_string()) return whole_number_text(value.template get<std::string>());
  return {0, WholeNumberError::not_whole};
}

#define ZERERIR_JSON_READINGS_INSTANCES(Json)                     \
  template std::string compact_text(const Json&);                 \
  template std::string text_or_compact(const Json&);              \
  template const Json* member(const Json&, std::string_view);     \
  template std::string text_member(const Json&, const char*);     \
  template bool is_empty_value(const Json&);                      \
  template std::optional<std::int64_t> json_integer(const Json&); \
  template WholeNumber whole_number(const Json&);

// A further JSON type needs its own line here, or its callers fail to link.
ZERERIR_JSON_READINGS_INSTANCES(nlohmann::json)
ZERERIR_JSON_READINGS_INSTANCES(nlohmann::ordered_json)

#undef ZERERIR_JSON_READINGS_INSTANCES

}  // namespace zererir
