// Json: the one JSON value type of the engine. Numbers keep their kind (unsigned, signed,
// float) and objects keep their keys in byte-wise sorted order, so values compare and
// serialise the same way whether they came from Python, a file or C++ code.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimb {

// Values nested deeper than this are rejected by every reader (files, Python objects),
// so that no recursive walk can overflow the stack.
inline constexpr int kMaxJsonDepth = 256;

class Json {
 public:
  enum class Kind : uint8_t { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  using Array = std::vector<Json>;
  // std::less<> on std::string compares with char_traits, i.e. as unsigned bytes.
  using Object = std::map<std::string, Json, std::less<>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  // Every integer >= 0 is held as unsigned and every negative one as signed, whatever its
  // C++ type, so that 5 from any source is the same value.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Json(T i) {
    if constexpr (std::is_signed_v<T>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Json(double d) : v_(d) {}
  Json(float f) : v_(static_cast<double>(f)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_unsigned() const { return kind() == Kind::kUnsigned; }
  bool is_signed() const { return kind() == Kind::kSigned; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_integer() const { return is_unsigned() || is_signed(); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  int64_t as_signed() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number converted to double; 0 for other kinds.
  double number_as_double() const {
    switch (kind()) {
      case Kind::kUnsigned: return static_cast<double>(*std::get_if<uint64_t>(&v_));
      case Kind::kSigned: return static_cast<double>(*std::get_if<int64_t>(&v_));
      case Kind::kFloat: return *std::get_if<double>(&v_);
      default: return 0.0;
    }
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when absent or when this is not an object.
  const Json* find(std::string_view key) const;

  // Structural equality: kinds must match (5 and 5.0 differ), floats compare as doubles.
  bool operator==(const Json& other) const = default;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace nimb
