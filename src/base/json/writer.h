// A JSON writer that hands its text straight to a sink, in the layout of the JSON library's
// dump(2, ' ', false): two-space indentation, one member or element per line, non-ASCII text
// unescaped, control characters as \u00xx with lower-case hex, [] and {} for empty containers.
// A large text goes out in pieces and is never copied into a JSON value or a whole document
// first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace zererir {

// The caller keeps the structure: key() before each member of an object, element() before
// each element of an array, end() with the bracket that closes what begin() opened.
class JsonWriter {
 public:
  // `sink` must outlive the writer.
  explicit JsonWriter(const ContentSink& sink) : _sink(sink) {}

  // Opens an object ('{') or an array ('[').
  void begin(char bracket);
  void end(char bracket);
  // The name of the next member, written as it is: names are the caller's own and need no
  // escape.
  void key(std::string_view name);
  void element();
  void number(std::int64_t value);
  // A finite number, written as the JSON library writes it (the shortest text that reads back
  // as the same double).
  void decimal(double value);
  void null();
  // Bytes that are not UTF-8 are replaced as the JSON library replaces them.
  void text(std::string_view value);
  void text_or_null(const std::optional<std::string>& value);

 private:
  void _separate();
  void _line_break();
  static std::size_t _next_to_escape(std::string_view value, std::size_t from);

  const ContentSink& _sink;
  int _depth = 0;
  bool _first = true;
};

}  // namespace zererir
