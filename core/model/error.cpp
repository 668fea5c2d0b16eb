// Display texts of the engine's error kinds.
#include "model/error.h"

namespace nimb {

// The switch names every ErrorKind, so each kind has its own text; a value outside the enumerators
// falls through to the line after it.
std::string_view error_kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return "not found: ";
    case ErrorKind::kAlreadyExists: return "already exists: ";
    case ErrorKind::kInvalidArgument: return "invalid argument: ";
    case ErrorKind::kPermissionDenied: return "permission denied: ";
    case ErrorKind::kFailedPrecondition: return "failed precondition: ";
    case ErrorKind::kResourceExhausted: return "resource exhausted: ";
    case ErrorKind::kUnavailable: return "unavailable: ";
    case ErrorKind::kInternal: return "internal error: ";
    case ErrorKind::kNotSupported: return "not supported: ";
    case ErrorKind::kUnknown: return "unknown: ";
  }
  // Reached only by a value that matches no enumerator, for example an integer cast to ErrorKind;
  // it gets the same text as kUnknown.
  return "unknown: ";
}

// For example, NimbError::invalid_argument("dim 0").display() gives "invalid argument: dim 0".
std::string NimbError::display() const {
  std::string out(error_kind_prefix(kind));
  out += message;
  return out;
}

}  // namespace nimb
