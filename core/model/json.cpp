// Accessors of the JSON value type.
#include "model/json.h"

namespace nimb {

double Json::number_as_double() const {
  switch (kind()) {
    case Kind::kUnsigned: return static_cast<double>(as_unsigned());
    case Kind::kSigned: return static_cast<double>(as_signed());
    case Kind::kFloat: return as_float();
    default: return 0.0;
  }
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace nimb
