// The manifest links the snapshot files to the write-ahead log: which segment receives
// appends and which segments the snapshot already contains. Stored as manifest.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/error.h"

namespace nimb {

struct Manifest {
  uint64_t wal_active_seq = 0;      // segment receiving appends
  uint64_t wal_checkpoint_seq = 0;  // segments <= this are in the snapshot
  uint64_t wal_ops_since_checkpoint = 0;    // always written 0; the live counter is the handle's
  uint64_t wal_bytes_since_checkpoint = 0;  // always written 0

  bool operator==(const Manifest&) const = default;
};

std::string manifest_to_json(const Manifest& m, bool pretty);
Result<Manifest> parse_manifest(std::string_view text);

// Writes manifest.json atomically (pretty JSON).
Status save_manifest(const std::string& dir, const Manifest& m, bool sync);
// Reads manifest.json; writes and returns a fresh all-zero manifest when there is none.
Result<Manifest> load_or_init_manifest(const std::string& dir);

}  // namespace nimb
