// The write-ahead log: one compact JSON record per line in segment files wal-N.jsonl.
// A write call is appended (and flushed) before it is applied in memory; opening a
// collection replays the segments after the last checkpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest.h"
#include "model/doc.h"
#include "model/error.h"

namespace nimb {

class Collection;

enum class WalOp { kInsert, kUpsert, kUpdate, kDelete };

struct WalRecord {
  WalOp op = WalOp::kInsert;
  std::vector<Doc> docs;         // insert, upsert, update (patches)
  std::vector<std::string> ids;  // delete
  // Set by writes that must apply once even when retried (see WriteTokens); "" for others.
  std::string token{};
};

// "wal-<seq>.jsonl".
std::string wal_file_name(uint64_t seq);

// Compact JSON: `op` first, then `token` when set, then `docs` or `ids`.
std::string wal_record_to_json(const WalRecord& record);
Result<WalRecord> parse_wal_record(std::string_view line);

// Appends one record to the active segment and flushes it (fsync when full_sync, else
// fdatasync). Returns the bytes appended: the JSON length plus 1 for the line feed.
Result<uint64_t> append_wal_record(const std::string& dir, const WalRecord& record,
                                   bool full_sync);
// Same for a record already serialised with wal_record_to_json, so callers can build it
// before taking their write lock.
Result<uint64_t> append_wal_json(const std::string& dir, std::string_view json, bool full_sync);

// Applies the segments after wal_checkpoint_seq up to wal_active_seq to a freshly loaded
// collection. A torn last line of the active segment is ignored; any other bad line fails.
Status replay_wal_segments(Collection& collection, const std::string& dir, const Manifest& m);

// The records of a log segment from *offset on, read through fd, in log order. A record is
// complete once its line feed is there, and *offset moves past the last complete line. In the
// last segment an unfinished line is left for a later read (a writer may still be appending
// it); an earlier segment is final, and its last line is read as replay reads it. On an error
// *offset stays.
Result<std::vector<WalRecord>> read_wal_records(int fd, uint64_t* offset, bool last_segment);

// Deletes the segments numbered <= wal_checkpoint_seq; other files are never touched.
Status prune_wal_segments(const std::string& dir, const Manifest& m);

}  // namespace nimb
