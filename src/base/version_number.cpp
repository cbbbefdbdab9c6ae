/*
 * Reads dotted decimal versions and orders them by number. read_version_prefix reports where the
 * version stops, and parse_version_number accepts its result only when that is the end of the
 * text.
 */
#include "base/version_number.h"

#include <algorithm>

namespace zererir {

namespace {

// No version part is that long; a longer run of digits is no version.
constexpr std::size_t LONGEST_PART = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
  const std::size_t count = std::max(parts.size(), other.parts.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t mine = i < parts.size() ? parts[i] : 0;
    const std::uint64_t theirs = i < other.parts.size() ? other.parts[i] : 0;
    // The leftmost difference decides, and parts compare as numbers, so 2.10 comes after 2.9.
    if (mine != theirs) return mine <=> theirs;
  }
  return std::strong_ordering::equal;
}

std::optional<VersionPrefix> read_version_prefix(std::string_view text) {
  VersionPrefix prefix;
  std::size_t position = 0;
  while (true) {
    const std::size_t start = position;
    std::uint64_t value = 0;
    while (position < text.size() && is_digit(text[position])) {
      // Refusing a tenth digit, leading zeros included, keeps value at most 999999999, so it
      // cannot overflow.
      if (position - start >= LONGEST_PART) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
      ++position;
    }
    // Also catches a dot with no number after it, as in "2." or "2..1".
    if (position == start) return std::nullopt;
    prefix.version.parts.push_back(value);
    if (position < text.size() && text[position] == '.') {
      ++position;
      continue;
    }
    break;
  }
  prefix.length = position;
  return prefix;
}

std::optional<VersionNumber> parse_version_number(std::string_view text) {
  std::optional<VersionPrefix> prefix = read_version_prefix(text);
  // For "2.28-1" the prefix has length 4 of 6, so the text is refused.
  if (!prefix || prefix->length != text.size()) return std::nullopt;
  return std::move(prefix->version);
}

}  // namespace zererir
