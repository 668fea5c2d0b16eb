// Fuzz target of the document reader: parses the input as one document and as an array of
// documents; what reads must write back to a text that reads as the same records.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "model/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = nimb::fuzz::as_text(data, size);
  if (auto doc = nimb::parse_doc(text); doc.ok()) {
    auto again = nimb::parse_doc(nimb::doc_to_json(*doc, false));
    nimb::fuzz::require_ok(again, "a written document reads back");
    nimb::fuzz::require(*again == *doc, "a document reads back unchanged");
  }
  if (auto docs = nimb::parse_docs(text); docs.ok()) {
    std::string out;
    nimb::JsonWriter w(&out, true);
    nimb::write_docs(w, *docs);
    auto again = nimb::parse_docs(out);
    nimb::fuzz::require_ok(again, "written documents read back");
    nimb::fuzz::require(*again == *docs, "documents read back unchanged");
  }
  return 0;
}
