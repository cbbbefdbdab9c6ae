// The configuration loader on any file: a configuration or a ConfigError, nothing else.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "config/config.h"

using namespace zererir;

// Writes each input over one file, in a temporary directory made on the first call and reused by
// later ones, then loads it from there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/zererir-config-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    return std::string(name) + "/config.json";
  }();
  {
    // The inner block closes the stream, so every byte is flushed before the loader opens the
    // path.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const Config config = Config::load(path);
    if (config.workspace.empty() || config.model.empty()) __builtin_trap();
  } catch (const ConfigError&) {
  }
  return 0;
}
