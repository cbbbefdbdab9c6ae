/*
 * Breaks the moment into calendar fields with localtime_r, the reentrant form, and formats them in
 * a fixed buffer.
 */
#include "base/local_time.h"

namespace zererir {

std::string local_time(const char* format, std::time_t moment) {
  std::tm parts{};
  localtime_r(&moment, &parts);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

}  // namespace zererir
