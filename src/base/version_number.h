// Dotted decimal versions such as "2.1.347" or "2.28", as programs report theirs, and their
// order: the engine's version and the C library's are read and compared here.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zererir {

// A version as numbers, compared part by part from the left; a missing part counts as 0, so
// 2.1 and 2.1.0 are the same version.
struct VersionNumber {
  std::vector<std::uint64_t> parts;

  std::strong_ordering operator<=>(const VersionNumber& other) const;
  bool operator==(const VersionNumber& other) const { return (*this <=> other) == 0; }
};

// The version at the start of a text and how many characters it takes there.
struct VersionPrefix {
  VersionNumber version;
  std::size_t length = 0;
};

// Decimal numbers joined by "." from the start of `text` ("2.1.347 (Claude Code)" gives 2.1.347
// and 7). Nothing when the text does not start with a digit, a "." is not followed by one, or a
// part has more than nine digits.
std::optional<VersionPrefix> read_version_prefix(std::string_view text);

// `text` as a version and nothing else ("2.28", "3"); nothing for any other text.
std::optional<VersionNumber> parse_version_number(std::string_view text);

}  // namespace zererir
