// Fuzz target of the stored-vector reader (the untagged JSON of every dense encoding and of
// sparse vectors): what reads must write back to a text that reads as the same vector, and
// decoding a dense encoding must not read out of bounds.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "model/doc.h"
#include "model/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dom = nimb::parse_json_text(nimb::fuzz::as_text(data, size));
  if (!dom.ok()) return 0;
  auto v = nimb::stored_vector_from_element(dom->root());
  if (!v.ok()) return 0;
  (void)nimb::decode_dense_f32(*v);
  std::string out;
  nimb::JsonWriter w(&out, false);
  nimb::write_stored_vector(w, *v);
  auto dom2 = nimb::parse_json_text(out);
  nimb::fuzz::require_ok(dom2, "a written vector is JSON");
  auto again = nimb::stored_vector_from_element(dom2->root());
  nimb::fuzz::require_ok(again, "a written vector reads back");
  nimb::fuzz::require(*again == *v, "a vector reads back unchanged");
  return 0;
}
