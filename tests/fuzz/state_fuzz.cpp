// The state loader on any file: it loads or refuses, never crashes, and whatever it loads is
// saved in a form that loads back to the same bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "record/state.h"

using namespace zererir;

namespace {

const std::string& directory() {
  static const std::string path = [] {
    char name[] = "/tmp/zererir-state-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    return std::string(name);
  }();
  return path;
}

std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = directory() + "/input.json";
  const std::string saved = directory() + "/.state.json";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  State loaded;
  try {
    loaded = State::load(input);
  } catch (const StateError&) {
    return 0;
  }
  loaded.save(saved);
  const std::string first = read_all(saved);
  const State again = State::load(saved);
  again.save(saved);
  if (read_all(saved) != first || !(again == loaded)) __builtin_trap();
  return 0;
}
