// A JSON text parsed into a document that holds each string once. The library's own parser
// copies every string out of its scanning buffer into the document, so a document with one
// string of hundreds of megabytes (an instruction kept in .state.json) would briefly hold it
// three times over with the text itself; here the scanned string moves into the document, and
// the text is let go of before the document is handed back.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace zererir {

// Deeper nesting than MAX_JSON_DEPTH was met while parsing.
class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text` as nlohmann::json::parse does (the last of two equal keys wins). Throws what it
// throws: nlohmann::json::parse_error for a text that is not JSON, out_of_range for a number
// beyond a double; and JsonTooDeep.
nlohmann::json parse_json_taking(std::string text);

// Gives up to `size` further bytes of a text into `into`; 0 at its end.
using ByteSource = std::function<std::size_t(char* into, std::size_t size)>;

// parse_json_taking of the text `source` gives, read a block at a time, so that the text is
// never held whole. A byte order mark at its start is passed over, as the library does.
nlohmann::json parse_json_taking(const ByteSource& source);

}  // namespace zererir
