// Fuzz target of the write-ahead-log record reader: a line that reads must write back to a
// line that reads as the same record.
#include <cstdint>

#include "storage/wal.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = nimb::parse_wal_record(nimb::fuzz::as_text(data, size));
  if (!record.ok()) return 0;
  auto again = nimb::parse_wal_record(nimb::wal_record_to_json(*record));
  nimb::fuzz::require_ok(again, "a written record reads back");
  nimb::fuzz::require(again->op == record->op && again->docs == record->docs &&
                          again->ids == record->ids,
                      "a record reads back unchanged");
  return 0;
}
