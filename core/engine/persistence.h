// Snapshots of an engine collection in its directory: crash-safe replace-by-rename of each
// file, checkpoints that advance the manifest and prune the log, and loading.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection.h"
#include "model/error.h"

namespace nimb {

// Replaces one file crash-safely: writes <stem>.tmp, flushes it (when sync), renames it over
// path and flushes the directory (when sync).
Status atomic_write(const std::string& path, std::string_view bytes, bool sync);
// Same, with the content written to the temporary file's descriptor by write_body.
Status atomic_write_with(const std::string& path, bool sync,
                         const std::function<Status(int fd)>& write_body);

// Writes a full snapshot (schema, documents, secondary indexes), then advances the manifest
// (active segment + 1, checkpoint = old active) and prunes the segments the snapshot holds.
// Every file is flushed. Checkpoints of one directory never overlap within the process. The
// collection is not modified.
Status checkpoint(const Collection& collection, const std::string& dir);
// The initial snapshot of a new collection; the same steps as checkpoint.
Status init_storage(const Collection& collection, const std::string& dir);

// Loads schema, documents and index files, replays the log after the last checkpoint and
// rebuilds secondary indexes when no index file was loaded.
Result<Collection> load_from_path(const std::string& dir);

// docs-0.json, docs-1.json, ... while they exist, else docs.json.
Result<std::vector<Doc>> load_docs(const std::string& dir);
// The saved inverted indexes, or nothing when the file is missing or unreadable.
std::optional<StringMap<InvertedIndex>> try_load_inverted_indexes(const std::string& dir);

// True when dir holds schema.json and docs.json or docs-0.json.
bool holds_collection(const std::string& dir);

}  // namespace nimb
