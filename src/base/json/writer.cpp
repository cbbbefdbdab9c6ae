/*
 * Streams indented JSON to a sink piece by piece. The methods share _depth, which sets the indent,
 * and _first, which tells whether the open container still lacks an entry. Within a container,
 * key() or element() has to precede each value, a nested begin() included, because they write the
 * comma and the line break and the value methods write neither.
 */
#include "base/json/writer.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zererir {

void JsonWriter::begin(char bracket) {
  _sink(std::string_view(&bracket, 1));
  ++_depth;
  _first = true;
}

void JsonWriter::end(char bracket) {
  --_depth;
  // An empty container skips the break and comes out as [] or {}.
  if (!_first) _line_break();
  _sink(std::string_view(&bracket, 1));
  // The closed container is itself an entry of its parent, so what follows there takes a comma.
  _first = false;
}

void JsonWriter::key(std::string_view name) {
  _separate();
  _sink("\"");
  // The name goes out unescaped, so it must hold no quote, backslash or control character.
  _sink(name);
  _sink("\": ");
}

void JsonWriter::element() { _separate(); }

void JsonWriter::number(std::int64_t value) { _sink(std::to_string(value)); }

void JsonWriter::decimal(double value) { _sink(nlohmann::json(value).dump()); }

void JsonWriter::null() { _sink("null"); }

void JsonWriter::text_or_null(const std::optional<std::string>& value) {
  if (value) {
    text(*value);
  } else {
    null();
  }
}

void JsonWriter::text(std::string_view value) {
  if (utf8_error_offset(value)) {
    // Not UTF-8: the JSON library's own replacement, for this rare case.
    _sink(nlohmann::ordered_json(std::string(value))
              .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  _sink("\"");
  std::size_t span = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    i = _next_to_escape(value, i);
    if (i == value.size()) break;
    const auto c = static_cast<unsigned char>(value[i]);
    // Sends the plain run before the byte in one piece: in the text a"b, i is 1, so a goes out,
    // then the escape, and span becomes 2 for the rest.
    _sink(value.substr(span, i - span));
    span = i + 1;
    switch (c) {
      case '"':
        _sink("\\\"");
        break;
      case '\\':
        _sink("\\\\");
        break;
      case '\b':
        _sink("\\b");
        break;
      case '\f':
        _sink("\\f");
        break;
      case '\n':
        _sink("\\n");
        break;
      case '\r':
        _sink("\\r");
        break;
      case '\t':
        _sink("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0x0F]};
        _sink(std::string_view(escape, sizeof escape));
      }
    }
  }
  _sink(value.substr(span));
  _sink("\"");
}

void JsonWriter::_separate() {
  if (!_first) _sink(",");
  _line_break();
  _first = false;
}

void JsonWriter::_line_break() {
  _sink("\n");
  for (int i = 0; i < _depth; ++i) _sink("  ");
}

// The position of the first byte at or after `from` that JSON text must escape (a control
// character, '"' or '\\'), or the size of `value`. Eight bytes are tested at once: a text of
// many megabytes is mostly plain and may be written more than once.
std::size_t JsonWriter::_next_to_escape(std::string_view value, std::size_t from) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t word) { return (word - ONES) & ~word & HIGHS; };
  std::size_t i = from;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, 8);
    // A byte's top bit ends up set when subtracting 0x20 borrows; ~word rules out bytes from 0x80
    // up. A borrow can falsely mark the next higher byte, but only beside a real hit, and the byte
    // loop below finds the exact place.
    const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    if (below_space | has_zero_byte(word ^ (ONES * '"')) | has_zero_byte(word ^ (ONES * '\\')))
      break;
  }
  for (; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

}  // namespace zererir
