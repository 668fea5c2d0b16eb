// Fuzz target of the schema files: schema.json (a schema that reads must write back
// unchanged) and schema_change.json, the record of an unfinished column change (likewise).
#include <cstdint>

#include "engine/schema_change.h"
#include "fuzz_util.h"
#include "model/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = nimb::fuzz::as_text(data, size);
  if (auto change = nimb::parse_schema_change(text); change.ok()) {
    auto again = nimb::parse_schema_change(nimb::schema_change_to_json(*change));
    nimb::fuzz::require_ok(again, "a written column change reads back");
    nimb::fuzz::require(*again == *change, "a column change reads back unchanged");
  }
  auto schema = nimb::parse_collection_schema(text);
  if (!schema.ok()) return 0;
  auto again = nimb::parse_collection_schema(nimb::collection_schema_to_json(*schema, true));
  nimb::fuzz::require_ok(again, "a written schema reads back");
  nimb::fuzz::require(*again == *schema, "a schema reads back unchanged");
  return 0;
}
