// The program's name and version, shown by --version, the start line and the self-check.
#pragma once

#include <string_view>

inline constexpr std::string_view PROGRAM_NAME = "zererir";
inline constexpr std::string_view VERSION = "1.0.0";
