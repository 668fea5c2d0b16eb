// NimbError, the engine's single error type, and the status-or-value results that every
// fallible engine operation returns. The engine never throws; callers branch on ok().
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nimb {

// Declared in the order the extension module maps them to status codes.
enum class ErrorKind {
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kPermissionDenied,
  kFailedPrecondition,
  kResourceExhausted,
  kUnavailable,
  kInternal,
  kNotSupported,
  kUnknown,
};

inline constexpr int kErrorKindCount = 10;

// The display prefix of a kind, e.g. "invalid argument: ".
std::string_view error_kind_prefix(ErrorKind kind);

struct NimbError {
  ErrorKind kind = ErrorKind::kUnknown;
  std::string message;

  // Prefix of the kind followed by the message, nothing else.
  std::string display() const;

  static NimbError not_found(std::string m) { return {ErrorKind::kNotFound, std::move(m)}; }
  static NimbError already_exists(std::string m) {
    return {ErrorKind::kAlreadyExists, std::move(m)};
  }
  static NimbError invalid_argument(std::string m) {
    return {ErrorKind::kInvalidArgument, std::move(m)};
  }
  static NimbError permission_denied(std::string m) {
    return {ErrorKind::kPermissionDenied, std::move(m)};
  }
  static NimbError failed_precondition(std::string m) {
    return {ErrorKind::kFailedPrecondition, std::move(m)};
  }
  static NimbError internal(std::string m) { return {ErrorKind::kInternal, std::move(m)}; }
  static NimbError not_supported(std::string m) {
    return {ErrorKind::kNotSupported, std::move(m)};
  }

  bool operator==(const NimbError&) const = default;
};

// Status-or-value. Holds either a T or a NimbError.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(NimbError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const NimbError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  NimbError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, NimbError> v_;
};

// Success or a NimbError, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(NimbError error) : error_(std::move(error)), ok_(false) {}
  static Status OK() { return Status(); }

  bool ok() const { return ok_; }
  const NimbError& error() const& {
    assert(!ok_);
    return error_;
  }
  NimbError&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  NimbError error_;
  bool ok_ = true;
};

}  // namespace nimb

#define NIMB_CONCAT_INNER(a, b) a##b
#define NIMB_CONCAT(a, b) NIMB_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define NIMB_RETURN_IF_ERROR(expr)                  \
  do {                                              \
    auto&& nimb_status_ = (expr);                   \
    if (!nimb_status_.ok()) return std::move(nimb_status_).error(); \
  } while (0)

// Declares `lhs` from a Result expression, or returns its error.
#define NIMB_ASSIGN_OR_RETURN(lhs, expr) \
  NIMB_ASSIGN_OR_RETURN_IMPL(NIMB_CONCAT(nimb_result_, __LINE__), lhs, expr)
#define NIMB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  lhs = std::move(tmp).value()
