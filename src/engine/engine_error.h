// The one failure type of the engine client: a kind plus a complete text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

enum class ErrorKind {
  start,        // the executable is missing or cannot be run, or the child cannot be set up
  exited,       // the engine ended abnormally before it sent a result message
  bad_output,   // a line on the engine's standard output is not JSON, or far too long
  connection,   // reading from or writing to the engine's pipes failed
  callback,     // the permission callback failed with an exception
  unsupported,  // the engine is too old, or runs in a mode that would skip the approvals
};

// The kind's name as it appears in failure reasons, e.g. "EngineStartError".
std::string_view kind_name(ErrorKind kind);

// Every failure of a run. what() is the text alone (it names the cause: path, status,
// signal, the tail of the engine's standard error); kind_name() is the name to put before it.
class EngineError : public std::runtime_error {
 public:
  EngineError(ErrorKind kind, const std::string& text);
  ErrorKind kind() const { return _kind; }
  std::string_view kind_name() const { return engine::kind_name(_kind); }

 private:
  ErrorKind _kind;
};

}  // namespace engine
