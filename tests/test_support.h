// Helpers shared by the tests: those of the support library (temporary directories, files,
// child processes, polling, output.log's entries), which the benchmarks share too, and what
// only the tests need.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "support/background_process.h"
#include "support/files.h"
#include "support/log_entries.h"
#include "support/polling.h"

namespace zererir {

// The message of the `Error` that `action` throws, or "" when it throws nothing; any other
// exception goes on to the caller.
template <class Error = std::exception>
std::string error_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

}  // namespace zererir
