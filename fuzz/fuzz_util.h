// Helpers shared by the fuzz targets: the input as text, and invariant checks that stop the
// run with a message, so that libFuzzer and the plain replay program both report the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/error.h"

namespace nimb::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with what when ok is false: a broken invariant is a finding like a crash.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Aborts when a call that must succeed on this input failed, printing its error.
template <typename T>
void require_ok(const Result<T>& r, const char* what) {
  if (r.ok()) return;
  std::fprintf(stderr, "fuzz invariant broken: %s: %s\n", what, r.error().message.c_str());
  std::abort();
}

}  // namespace nimb::fuzz
