// Helpers shared by every class the module defines: classes without a constructor and the
// enum-like namespaces whose attributes are plain ints.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace nimb::py {

namespace nb = nanobind;

// Makes calling the class raise TypeError("No constructor defined for <name>").
template <typename T>
void no_constructor(nb::class_<T>& cls, const char* name) {
  std::string message = std::string("No constructor defined for ") + name;
  cls.def("__init__", [message](T*, nb::args, nb::kwargs) {
    throw nb::type_error(message.c_str());
  });
}

// A namespace class: no instances, one int class attribute per entry, in the given order.
// Tag is an empty C++ type distinct per namespace.
template <typename Tag>
nb::class_<Tag> def_namespace(nb::handle scope, const char* name,
                              std::initializer_list<std::pair<const char*, long long>> entries,
                              const char* doc = nullptr) {
  nb::class_<Tag> cls(scope, name, doc);
  no_constructor(cls, name);
  for (const auto& [attr, value] : entries) cls.attr(attr) = nb::int_(value);
  return cls;
}

}  // namespace nimb::py
