// Checkpoint and load of the collection directory.
#include "engine/persistence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/wal.h"
#include "model/json_writer.h"
#include "util/crash_point.h"
#include "util/fs.h"

namespace nimb {
namespace {

// One mutex per directory (by absolute path) so that two checkpoints of one directory, e.g.
// two flush calls under a shared lock, never interleave their temporary files and manifest.
std::mutex& checkpoint_mutex(const std::string& dir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (key.empty()) key = dir;
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string temp_path(const std::string& path) {
  std::filesystem::path p(path);
  p.replace_extension("tmp");
  return p.string();
}

// Writes a pretty JSON array of the documents to path (crash-safe replace), serialising in
// parts on all cores while this thread writes the finished parts.
Status write_docs_file(const std::string& path, const std::vector<const Doc*>& docs) {
  return atomic_write_with(path, true, [&](int fd) {
    Status status = Status::OK();
    write_docs_in_parts(
        docs.size(), [&](size_t i) -> const Doc& { return *docs[i]; }, true,
        [&](std::string&& piece) {
          status = fs::write_all(fd, piece);
          return status.ok();
        });
    return status;
  });
}

// Removes docs-<from>.json, docs-<from+1>.json, ... for as long as they exist: the loader
// reads consecutive segments, so stale ones would shadow or extend the new snapshot.
void remove_segments_from(const std::string& dir, uint64_t from) {
  for (uint64_t i = from;; ++i) {
    std::string path = fs::join(dir, layout::docs_segment_file(i));
    if (!fs::exists(path)) break;
    (void)fs::remove_file(path, true);
  }
}

uint64_t count_segments(const std::string& dir) {
  uint64_t k = 0;
  while (fs::exists(fs::join(dir, layout::docs_segment_file(k)))) ++k;
  return k;
}

Status write_single_file(const std::vector<Doc>& docs, const std::string& dir) {
  std::vector<const Doc*> all;
  all.reserve(docs.size());
  for (const Doc& d : docs) all.push_back(&d);
  return write_docs_file(fs::join(dir, layout::kDocsFile), all);
}

// Writes the documents so that a crash at any step leaves the loader a complete snapshot:
// either the previous one (the log since then is replayed over it) or the new one. The
// loader prefers docs-0.json over docs.json, so docs-0.json is removed first when leaving the
// segmented layout and written last when entering it; when the number of segments changes,
// a full docs.json bridges the switch, since old and new segments place documents differently.
Status write_documents(const Collection& c, const std::string& dir) {
  const std::vector<Doc>& docs = c.docs();
  if (c.segment_num < 2) {
    NIMB_RETURN_IF_ERROR(write_single_file(docs, dir));
    crash_point("checkpoint_after_docs");
    remove_segments_from(dir, 0);
    return Status::OK();
  }
  uint64_t k = c.segment_num;
  if (count_segments(dir) != k) {
    NIMB_RETURN_IF_ERROR(write_single_file(docs, dir));
    crash_point("checkpoint_after_docs");
    remove_segments_from(dir, 0);
  }
  std::vector<std::vector<const Doc*>> segments(k);
  for (const Doc& d : docs) segments[layout::fnv1a64(d.id) % k].push_back(&d);
  for (uint64_t i = k; i-- > 0;) {
    NIMB_RETURN_IF_ERROR(write_docs_file(fs::join(dir, layout::docs_segment_file(i)), segments[i]));
    crash_point("checkpoint_after_segment");
  }
  (void)fs::remove_file(fs::join(dir, layout::kDocsFile), true);
  return Status::OK();
}

Status write_index_files(const Collection& c, const std::string& dir) {
  if (!c.inverted_indexes.empty()) {
    std::string out;
    JsonWriter w(&out, true);
    write_inverted_indexes(w, c.inverted_indexes);
    NIMB_RETURN_IF_ERROR(atomic_write(fs::join(dir, layout::kInvertedIndexesFile), out, true));
  }
  // Full-text indexes are not built yet, so there is never an fts_indexes.json to write.
  return Status::OK();
}

// The sink of a load that keeps every document in one vector.
DocsSink collect_into(std::vector<Doc>* all) {
  return [all](std::vector<Doc>&& chunk) {
    if (all->empty()) {
      *all = std::move(chunk);
      return;
    }
    all->insert(all->end(), std::make_move_iterator(chunk.begin()),
                std::make_move_iterator(chunk.end()));
  };
}

}  // namespace

Status atomic_write_with(const std::string& path, bool sync,
                        const std::function<Status(int fd)>& write_body) {
  std::string tmp = temp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fs::with_step("create temp file", NimbError::internal(fs::os_error_text(errno)));
  Status written = write_body(fd);
  if (!written.ok()) {
    ::close(fd);
    return fs::with_step("write temp file", NimbError::internal(written.error().message));
  }
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fs::with_step("sync temp file", NimbError::internal(fs::os_error_text(err)));
  }
  ::close(fd);
  crash_point("atomic_write_before_rename");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fs::with_step("atomic rename", NimbError::internal(fs::os_error_text(errno)));
  }
  if (sync) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    (void)fs::sync_dir(parent.empty() ? "." : parent.string());
  }
  crash_point("atomic_write_after_rename");
  return Status::OK();
}

Status atomic_write(const std::string& path, std::string_view bytes, bool sync) {
  return atomic_write_with(path, sync, [&](int fd) { return fs::write_all(fd, bytes); });
}

Status checkpoint(const Collection& c, const std::string& dir) {
  std::lock_guard<std::mutex> lock(checkpoint_mutex(dir));
  if (auto s = fs::create_dirs(dir); !s.ok()) return fs::with_step("create_dir_all", s.error());
  NIMB_ASSIGN_OR_RETURN(Manifest m, load_or_init_manifest(dir));
  NIMB_RETURN_IF_ERROR(atomic_write(fs::join(dir, layout::kSchemaFile),
                                    collection_schema_to_json(c.schema, true), true));
  NIMB_RETURN_IF_ERROR(write_documents(c, dir));
  NIMB_RETURN_IF_ERROR(write_index_files(c, dir));
  crash_point("checkpoint_before_manifest");
  Manifest next{m.wal_active_seq + 1, m.wal_active_seq, 0, 0};
  NIMB_RETURN_IF_ERROR(save_manifest(dir, next, true));
  crash_point("checkpoint_before_prune");
  return prune_wal_segments(dir, next);
}

Status init_storage(const Collection& c, const std::string& dir) { return checkpoint(c, dir); }

Status load_docs_into(const std::string& dir, const DocsSink& sink,
                      const DocsLoadOptions& options) {
  if (!fs::exists(fs::join(dir, layout::docs_segment_file(0)))) {
    return load_docs_file(fs::join(dir, layout::kDocsFile), {"read docs.json", "parse docs.json"},
                          options, sink);
  }
  for (uint64_t i = 0;; ++i) {
    std::string path = fs::join(dir, layout::docs_segment_file(i));
    if (!fs::exists(path)) return Status::OK();
    std::string parse_step = "parse docs-" + std::to_string(i) + ".json";
    NIMB_RETURN_IF_ERROR(
        load_docs_file(path, {"read segment docs file", parse_step}, options, sink));
  }
}

Result<std::vector<Doc>> load_docs(const std::string& dir) {
  std::vector<Doc> all;
  NIMB_RETURN_IF_ERROR(load_docs_into(dir, collect_into(&all)));
  return all;
}

std::optional<StringMap<InvertedIndex>> try_load_inverted_indexes(const std::string& dir) {
  auto text = fs::read_file(fs::join(dir, layout::kInvertedIndexesFile));
  if (!text.ok()) return std::nullopt;
  auto dom = parse_json_text(*text);
  if (!dom.ok()) return std::nullopt;
  auto indexes = inverted_indexes_from_element(dom->root());
  if (!indexes.ok()) return std::nullopt;
  for (auto& [name, index] : *indexes) index.reconstruct_range_map();
  return std::move(indexes).value();
}

Result<Collection> load_from_path(const std::string& dir) {
  auto schema_text = fs::read_file(fs::join(dir, layout::kSchemaFile));
  if (!schema_text.ok()) return fs::with_step("read schema.json", std::move(schema_text).error());
  auto schema = parse_collection_schema(*schema_text);
  if (!schema.ok()) return fs::with_step("parse schema.json", std::move(schema).error());
  std::vector<Doc> docs;
  NIMB_RETURN_IF_ERROR(load_docs_into(dir, collect_into(&docs)));
  auto inverted = try_load_inverted_indexes(dir);
  // fts_indexes.json is not read: full-text indexes cannot be built yet, and the file is
  // left on disk untouched.
  Collection c(std::move(schema).value(), std::move(docs));
  if (inverted) c.inverted_indexes = std::move(*inverted);
  NIMB_ASSIGN_OR_RETURN(Manifest m, load_or_init_manifest(dir));
  NIMB_RETURN_IF_ERROR(replay_wal_segments(c, dir, m));
  if (!inverted) c.rebuild_in_memory_indexes();
  return c;
}

bool holds_collection(const std::string& dir) {
  return fs::exists(fs::join(dir, layout::kSchemaFile)) &&
         (fs::exists(fs::join(dir, layout::kDocsFile)) ||
          fs::exists(fs::join(dir, layout::docs_segment_file(0))));
}

}  // namespace nimb
