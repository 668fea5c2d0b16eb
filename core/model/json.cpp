// Accessors of the JSON value type.
#include "model/json.h"

namespace nimb {

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace nimb
