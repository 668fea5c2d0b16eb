// How a durable collection is opened, when it flushes its log and when it checkpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/shared_engine.h"
#include "model/error.h"

namespace nimb {

// always: every log append is fsync'ed and a checkpoint runs every checkpoint_interval
// writes. interval: the same with fdatasync. manual: fdatasync, and checkpoints only at the
// log limits or on flush.
enum class DurabilityMode { kAlways, kInterval, kManual };

// "always", "interval" or "manual"; anything else is InvalidArgument.
Result<DurabilityMode> parse_durability_mode(std::string_view text);

struct DurableOptions {
  std::string durability_mode = "always";  // checked before anything on disk is touched
  uint64_t checkpoint_interval = 100;      // writes per checkpoint; 0 counts as 1
  std::optional<uint64_t> max_wal_ops;     // checkpoint when this handle logged that many writes
  std::optional<uint64_t> max_wal_bytes;   // ... or that many bytes, in any mode
  bool read_only = false;                  // the handle refuses writes; the flock is shared on open
  bool enable_mmap = true;
  // Snapshot files per checkpoint, set by create_and_open; open always stores 0.
  uint32_t segment_num = 0;
  // open only: rebuild the engine from the directory even when this process has it loaded.
  bool reload = false;
  // Waits for busy engine locks and runs each logged write (serialisation, append, apply,
  // checkpoint decision).
  BlockingHook blocking;
};

}  // namespace nimb
