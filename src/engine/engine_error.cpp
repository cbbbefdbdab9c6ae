/*
 * Names each failure kind for the reasons shown to users and builds the exception from a kind and
 * its finished text.
 */
#include "engine/engine_error.h"

namespace engine {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::start:
      return "EngineStartError";
    case ErrorKind::exited:
      return "EngineExitError";
    case ErrorKind::bad_output:
      return "EngineOutputError";
    case ErrorKind::connection:
      return "EngineConnectionError";
    case ErrorKind::callback:
      return "EngineCallbackError";
    case ErrorKind::unsupported:
      return "EngineUnsupportedError";
  }
  // Only a value outside the enumerators gets here.
  return "EngineError";
}

EngineError::EngineError(ErrorKind kind, const std::string& text)
    : std::runtime_error(text), _kind(kind) {}

}  // namespace engine
