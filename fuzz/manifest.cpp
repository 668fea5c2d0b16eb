// Fuzz target of the manifest reader: a manifest that reads must write back unchanged.
#include <cstdint>

#include "storage/manifest.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = nimb::parse_manifest(nimb::fuzz::as_text(data, size));
  if (!m.ok()) return 0;
  for (bool pretty : {false, true}) {
    auto again = nimb::parse_manifest(nimb::manifest_to_json(*m, pretty));
    nimb::fuzz::require_ok(again, "a written manifest reads back");
    nimb::fuzz::require(*again == *m, "a manifest reads back unchanged");
  }
  return 0;
}
