/*
 * Scans the bytes once, tracking bracket depth and whether it is inside a string; kinds of bracket
 * are not matched.
 */
#include "base/json/depth.h"

namespace zererir {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is passed over, as the unsigned count would wrap.
      --depth;
    }
  }
  return false;
}

}  // namespace zererir
