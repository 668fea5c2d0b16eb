// Snapshots of an engine collection in its directory: crash-safe replace-by-rename of each
// file, checkpoints that advance the manifest and prune the log, and loading.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection.h"
#include "storage/docs_loader.h"
#include "storage/manifest.h"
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

// Loads schema, documents and index files, replays the log after the last checkpoint,
// applies an unfinished column change (setting schema_change_pending) and rebuilds secondary
// indexes when no index file was loaded.
Result<Collection> load_from_path(const std::string& dir);

// The path that reads a file of a collection directory, by name, or nothing when the
// directory has no such file.
using DirFiles = std::function<std::optional<std::string>(std::string_view name)>;
// The files of dir itself.
DirFiles files_in(const std::string& dir);
// Where a documents file's text ends before the closing of its array, when it is to be read
// as it was at some moment although it may be extended in place since; nothing reads the
// whole file.
using ClosedAt = std::function<std::optional<uint64_t>(std::string_view name)>;

// The manifest as stored, without writing one: all zero (what a new directory gets) when
// there is none.
Result<Manifest> read_manifest(const DirFiles& files);

// A load that reads other files than those of the directory itself (a follower's pinned
// files). With files set the load writes nothing: a missing manifest counts as a new one, and
// nothing loaded is remembered as a snapshot a checkpoint could extend.
struct LoadSource {
  DirFiles files;    // unset: the directory's own files
  ClosedAt closed_at;  // unset: every documents file is read whole (or as an append journal says)
  // Applies the log after the manifest's checkpoint; unset: replay_wal_segments.
  std::function<Status(Collection&, const Manifest&)> replay;
  Manifest* manifest = nullptr;  // receives the manifest the load replayed from
};
Result<Collection> load_from_source(const std::string& dir, const LoadSource& source);

// Hands the snapshot's documents to sink in collection order, in chunks of one parsed range:
// docs-0.json, docs-1.json, ... while they exist, else docs.json (see load_docs_file). On an
// error the sink has received a prefix of the documents and is told nothing more; the caller
// discards what it built.
// A documents file that a checkpoint was extending in place when it was interrupted is read
// as it was before (docs_append.json says how). When docs_per_file is given, the number of
// documents each file held is appended to it.
Status load_docs_into(const std::string& dir, const DocsSink& sink,
                      const DocsLoadOptions& options = {},
                      std::vector<size_t>* docs_per_file = nullptr);
// The same over the files of a load source.
Status load_docs_from(const DirFiles& files, const DocsSink& sink, const DocsLoadOptions& options,
                      std::vector<size_t>* docs_per_file, const ClosedAt& closed_at = {});
// All the snapshot's documents in one vector.
Result<std::vector<Doc>> load_docs(const std::string& dir);
// The saved inverted indexes, or nothing when the file is missing or unreadable.
std::optional<StringMap<InvertedIndex>> try_load_inverted_indexes(const std::string& dir);
// The saved full-text indexes, or nothing when the file is missing, unreadable or
// inconsistent.
std::optional<StringMap<FtsIndex>> try_load_fts_indexes(const std::string& dir);

// The commit point of a column change. The caller checkpoints first, so the log is empty;
// once the record is durable the change counts as made: loading applies it again to
// whatever mix of old and new files a crash left, until finish_schema_change removes it.
Status record_schema_change(const SchemaChange& change, const std::string& dir);
// With the change applied in memory: a checkpoint, then the removal of an index file whose
// map is now empty (a checkpoint skips empty maps, so the file would come back on reopen),
// then the removal of the record. Clears schema_change_pending.
Status finish_schema_change(Collection& collection, const std::string& dir);

// True when dir holds schema.json and docs.json or docs-0.json.
bool holds_collection(const std::string& dir);

}  // namespace nimb
