// A JSON text parsed into a document that holds each string once. The library's own parser
// copies every string out of its scanning buffer into the document, so a document with one
// string of hundreds of megabytes (an instruction kept in .state.json) would briefly hold it
// three times over with the text itself; here the scanned string moves into the document, and
// the text is let go of before the document is handed back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zererir {

// Parses `text` as nlohmann::json::parse does (the last of two equal keys wins). Throws what it
// throws: nlohmann::json::parse_error for a text that is not JSON, out_of_range for a number
// beyond a double.
nlohmann::json parse_json_taking(std::string text);

}  // namespace zererir
