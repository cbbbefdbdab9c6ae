// How deeply a JSON text nests, found by one pass over its bytes. The JSON library works
// recursively on nested values (its dumps, copies and comparisons), so a document nested too
// deep is refused before anything parses it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zererir {

// Deepest nesting of arrays and objects a JSON text may have.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Whether `text` opens more than `limit` arrays or objects inside one another. Brackets
// inside strings do not count; the text need not be valid JSON.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace zererir
