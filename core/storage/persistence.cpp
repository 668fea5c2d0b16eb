// Checkpoint and load of the collection directory.
#include "storage/persistence.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "storage/layout.h"
#include "storage/manifest.h"
#include "storage/wal.h"
#include "model/json_writer.h"
#include "util/allocator.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/progress.h"
#include "util/quoted.h"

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

// Streams the pretty JSON array of the documents at positions (every document when null)
// into fd, serialising in parts on all cores while this thread writes the finished parts,
// from record first_record on (the text before it is already in fd, ending at offset, without
// the array's closing). When part_ends is given, the file offset after each part written is
// appended to it. in_place: fd is the snapshot itself, not a temporary file.
Status stream_docs(int fd, const DocStore& store, const std::vector<uint32_t>* positions,
                   size_t first_record, uint64_t offset, std::vector<uint64_t>* part_ends,
                   bool in_place = false) {
  const size_t n = positions != nullptr ? positions->size() : store.size();
  const size_t parts_before = part_ends != nullptr ? part_ends->size() : 0;
  Status status = Status::OK();
  write_records_in_parts(
      n,
      [&](JsonWriter& w, size_t i) { store.write_json(w, positions != nullptr ? (*positions)[i] : i); },
      true,
      [&](std::string&& piece) {
        status = fs::write_all(fd, piece);
        offset += piece.size();
        if (part_ends != nullptr) part_ends->push_back(offset);
        if (in_place) crash_point("append_piece_written");
        return status.ok();
      },
      first_record);
  // The closing piece is not a part.
  if (part_ends != nullptr && part_ends->size() > parts_before) part_ends->pop_back();
  return status;
}

// Writes the documents at the given positions to path (crash-safe replace).
Status write_docs_file(const std::string& path, const DocStore& store,
                       const std::vector<uint32_t>& positions) {
  return atomic_write_with(
      path, true, [&](int fd) { return stream_docs(fd, store, &positions, 0, 0, nullptr); });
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

struct FileId {
  uint64_t inode;
  uint64_t size;
  int64_t mtime_ns;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Copies the first len bytes of the file at src to fd (in the kernel where it can).
Status copy_prefix(const std::string& src, int fd, uint64_t len) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return NimbError::internal(fs::os_error_text(errno));
  loff_t offset = 0;
  while (static_cast<uint64_t>(offset) < len) {
    ssize_t n = ::copy_file_range(in, &offset, fd, nullptr, len - offset, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    // Not supported here, or the file is shorter than it was: plain reads and writes, which
    // also notice a short file.
    char buf[1 << 16];
    ssize_t r = ::pread(in, buf, std::min<uint64_t>(sizeof buf, len - offset), offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !fs::write_all(fd, std::string_view(buf, r)).ok()) {
      ::close(in);
      return NimbError::internal("snapshot text to reuse is unreadable");
    }
    offset += r;
  }
  ::close(in);
  return Status::OK();
}

bool still_in_place(const SnapshotTrail& t) {
  return !t.path.empty() && file_id(t.path) == FileId{t.inode, t.size, t.mtime_ns};
}

// Describes the file at path as it is now, holding docs documents; false when it is gone.
bool remember_file(SnapshotTrail* t, const std::string& path, size_t docs) {
  auto id = file_id(path);
  if (!id) return false;
  t->path = path;
  t->inode = id->inode;
  t->size = id->size;
  t->mtime_ns = id->mtime_ns;
  t->docs = docs;
  return true;
}

// The journal of an in-place append: each documents file being extended, with the length of
// its text before the append less the closing of its array. While the journal exists a load
// reads each of those files as that text closed again, and the next checkpoint first puts
// the files back to it.
using AppendJournal = std::vector<std::pair<std::string, uint64_t>>;

Result<AppendJournal> read_append_journal(const DirFiles& files) {
  AppendJournal journal;
  const std::optional<std::string> path = files(layout::kDocsAppendFile);
  if (!path) return journal;
  auto text = fs::read_file(*path);
  if (!text.ok()) return fs::with_step("read docs_append.json", std::move(text).error());
  auto bad = [](std::string what) {
    return fs::with_step("parse docs_append.json", NimbError::internal(std::move(what)));
  };
  auto dom = parse_json_text(*text);
  if (!dom.ok()) return bad(dom.error().message);
  simdjson::dom::object entries;
  if (dom->root().get_object().get(entries)) return bad("expected an object");
  for (auto entry : entries) {
    uint64_t keep = 0;
    // Only documents files are ever named: a journal can never make a load or a repair
    // touch another file.
    if (!layout::is_docs_file_name(entry.key) || entry.value.get_uint64().get(keep)) {
      return bad("unexpected entry \"" + std::string(entry.key) + "\"");
    }
    journal.emplace_back(std::string(entry.key), keep);
  }
  return journal;
}

// Cuts every file the journal names back to its text before the append, closes its array
// again and removes the journal. Idempotent: a crash during a repair is repaired again.
Status repair_interrupted_append(const std::string& dir) {
  NIMB_ASSIGN_OR_RETURN(AppendJournal journal, read_append_journal(files_in(dir)));
  const std::string journal_path = fs::join(dir, layout::kDocsAppendFile);
  if (journal.empty() && !fs::exists(journal_path)) return Status::OK();
  for (const auto& [name, keep] : journal) {
    const std::string path = fs::join(dir, name);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // nothing of it to put back
    // Any other failure keeps the journal: without it the part-written file would not load.
    if (fd < 0) return fs::with_step("repair " + name, NimbError::internal(fs::os_error_text(errno)));
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && static_cast<uint64_t>(st.st_size) < keep) {
      ::close(fd);
      // Damaged by something other than the append; the load reports it.
      return fs::with_step("repair " + name,
                           NimbError::internal("file has " + std::to_string(st.st_size) +
                                               " bytes, fewer than the " + std::to_string(keep) +
                                               " it held before the append"));
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(keep)) == 0 &&
         ::pwrite(fd, kPrettyArrayClosing.data(), kPrettyArrayClosing.size(),
                  static_cast<off_t>(keep)) == static_cast<ssize_t>(kPrettyArrayClosing.size()) &&
         ::fdatasync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
      return fs::with_step("repair " + name, NimbError::internal(fs::os_error_text(err)));
    }
  }
  NIMB_RETURN_IF_ERROR(fs::remove_file(journal_path, true));
  return fs::sync_dir(dir);
}

// One documents file that a checkpoint extends in place.
struct FileAppend {
  SnapshotTrail* trail;                    // the file as it is; describes it after the append
  const std::vector<uint32_t>* positions;  // its documents (every document when null)
};

// Writes the records after the ones the file holds over its closing, and flushes them.
Status append_records(const DocStore& store, const FileAppend& f) {
  SnapshotTrail& t = *f.trail;
  int fd = ::open(t.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return NimbError::internal(fs::os_error_text(errno));
  const uint64_t keep = t.size - kPrettyArrayClosing.size();
  // Part offsets stay known only when they were known for every whole part before.
  const size_t whole = t.docs / kDocsPerPart;
  const bool track = f.positions == nullptr && t.part_ends.size() >= whole;
  std::vector<uint64_t> ends;
  if (track) ends.assign(t.part_ends.begin(), t.part_ends.begin() + whole);
  Status s = Status::OK();
  if (::lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0) {
    s = NimbError::internal(fs::os_error_text(errno));
  }
  if (s.ok()) s = stream_docs(fd, store, f.positions, t.docs, keep, track ? &ends : nullptr, true);
  // Only the new blocks and the size are dirty, so this costs what was appended.
  if (s.ok() && ::fdatasync(fd) != 0) s = NimbError::internal(fs::os_error_text(errno));
  ::close(fd);
  if (!s.ok()) return s;
  if (!remember_file(&t, t.path, f.positions != nullptr ? f.positions->size() : store.size())) {
    return NimbError::internal("documents file vanished during the append");
  }
  t.part_ends = std::move(ends);
  return Status::OK();
}

// Extends each file with its new documents. A crash at any point leaves the journal until the
// appends are flushed, so a load sees either every file as it was or every file complete.
Status append_to_files(const std::string& dir, const DocStore& store,
                       const std::vector<FileAppend>& files) {
  std::string journal;
  JsonWriter w(&journal, false);
  w.begin_object();
  for (const FileAppend& f : files) {
    w.key(std::filesystem::path(f.trail->path).filename().string());
    w.uint(f.trail->size - kPrettyArrayClosing.size());
  }
  w.end_object();
  const std::string journal_path = fs::join(dir, layout::kDocsAppendFile);
  NIMB_RETURN_IF_ERROR(atomic_write(journal_path, journal, true));
  for (const FileAppend& f : files) {
    if (Status s = append_records(store, f); !s.ok()) {
      (void)repair_interrupted_append(dir);  // else the next checkpoint repairs first
      return fs::with_step("append documents", s.error());
    }
  }
  crash_point("checkpoint_after_append");
  // Without the journal a load reads the files whole: that must be durable before the
  // manifest lets go of the log records the appended documents came from.
  NIMB_RETURN_IF_ERROR(fs::remove_file(journal_path, false));
  return fs::sync_dir(dir);
}

// Whether the file ends with the closing of a pretty array of documents. A file this
// collection wrote does; one it loaded may have been written another way (compact, with a
// trailing line feed), and extending that in place would not give what a full write gives.
bool ends_with_closing(const std::string& path, uint64_t size) {
  if (size < kPrettyArrayClosing.size()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char tail[2];
  static_assert(sizeof tail == kPrettyArrayClosing.size());
  const bool ok = ::pread(fd, tail, sizeof tail, static_cast<off_t>(size - sizeof tail)) ==
                      static_cast<ssize_t>(sizeof tail) &&
                  std::string_view(tail, sizeof tail) == kPrettyArrayClosing;
  ::close(fd);
  return ok;
}

// Whether the file the trail describes can take the documents after its own in place: it is
// still the file written or read, holds at least one document, ends with the closing of a
// pretty array, and none of its documents changed since.
bool appendable(const SnapshotTrail& t, size_t unchanged_docs) {
  return t.docs > 0 && unchanged_docs >= t.docs && still_in_place(t) &&
         ends_with_closing(t.path, t.size);
}

// Writes docs.json. When the previous snapshot written from this collection is still in
// place and none of its documents changed, the new ones are appended to it in place, so a
// checkpoint of an append-mostly collection costs what was appended. Otherwise the text of
// its leading whole parts whose documents have not changed is copied instead of formatted
// again. Either way the file is byte for byte what a full write gives.
Status write_single_file(const Collection& c, const std::string& dir) {
  const std::string path = fs::join(dir, layout::kDocsFile);
  const DocStore& store = c.store();
  SnapshotTrail& trail = c.snapshot_trail;
  const size_t unchanged = store.unchanged_prefix();
  size_t reuse = 0;  // leading parts taken from the previous file
  if (trail.path == path && still_in_place(trail)) {
    // Nothing changed since that file was written (an index operation, a flush with no
    // writes): it already is the snapshot, and rewriting it would only cost a copy.
    if (trail.docs == store.size() && unchanged == store.size()) return Status::OK();
    if (appendable(trail, unchanged) && store.size() > trail.docs) {
      Status s = append_to_files(dir, store, {FileAppend{&trail, nullptr}});
      if (!s.ok()) {
        trail = SnapshotTrail{};
        return s;
      }
      store.mark_unchanged();
      return Status::OK();
    }
    reuse = std::min(unchanged, trail.docs) / kDocsPerPart;
    // A snapshot this process loaded but did not write has no recorded part boundaries.
    reuse = std::min(reuse, trail.part_ends.size());
  }
  SnapshotTrail next;
  Status written = atomic_write_with(path, true, [&](int fd) {
    if (reuse > 0 && copy_prefix(path, fd, trail.part_ends[reuse - 1]).ok()) {
      next.part_ends.assign(trail.part_ends.begin(), trail.part_ends.begin() + reuse);
    } else if (reuse > 0) {
      reuse = 0;
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return Status(NimbError::internal(fs::os_error_text(errno)));
      }
    }
    const uint64_t offset = next.part_ends.empty() ? 0 : next.part_ends.back();
    return stream_docs(fd, store, nullptr, reuse * kDocsPerPart, offset, &next.part_ends);
  });
  trail = SnapshotTrail{};
  if (!written.ok()) return written;
  if (remember_file(&next, path, store.size())) {
    trail = std::move(next);
    store.mark_unchanged();
  }
  return Status::OK();
}

// The positions of each segment's documents, in collection order.
std::vector<std::vector<uint32_t>> segment_positions(const DocStore& docs, uint64_t k) {
  std::vector<std::vector<uint32_t>> segments(k);
  for (size_t pos = 0; pos < docs.size(); ++pos) {
    segments[layout::fnv1a64(docs.doc(pos).id) % k].push_back(static_cast<uint32_t>(pos));
  }
  return segments;
}

// Writes only what changed in the segment files, when every one is still the file written
// or read and the store lists the documents that changed since. A segment holding a
// replaced, updated or removed document is rewritten whole. Every other one still holds its
// documents in the same order (removals elsewhere only shift positions), so the documents
// appended since that it routes to go to its end in place; one that was empty is written
// whole. Returns false, having written nothing, when that cannot be done.
Result<bool> write_changed_segments(const Collection& c, const std::string& dir,
                                    const std::vector<std::vector<uint32_t>>& segments) {
  SegmentsTrail& trail = c.segments_trail;
  const DocStore& store = c.store();
  const std::vector<std::string>* changed = store.changed_ids();
  const size_t k = segments.size();
  if (changed == nullptr || trail.files.size() != k) return false;
  std::vector<bool> rewrite(k, false);
  for (const std::string& id : *changed) rewrite[layout::fnv1a64(id) % k] = true;
  const uint32_t first_new = static_cast<uint32_t>(store.size() - store.appended());
  for (size_t i = 0; i < k; ++i) {
    const SnapshotTrail& t = trail.files[i];
    if (t.path != fs::join(dir, layout::docs_segment_file(i)) || !still_in_place(t)) return false;
    const size_t kept = static_cast<size_t>(
        std::lower_bound(segments[i].begin(), segments[i].end(), first_new) - segments[i].begin());
    // The store and the file disagree on what the segment held: write everything.
    if (!rewrite[i] && (kept != t.docs || (t.docs > 0 && segments[i].size() > t.docs &&
                                            !ends_with_closing(t.path, t.size)))) {
      return false;
    }
  }
  std::vector<FileAppend> appends;
  for (size_t i = k; i-- > 0;) {
    SnapshotTrail& t = trail.files[i];
    if (!rewrite[i] && segments[i].size() == t.docs) continue;
    if (!rewrite[i] && t.docs > 0) {
      appends.push_back({&t, &segments[i]});
      continue;
    }
    Status s = write_docs_file(t.path, store, segments[i]);
    if (s.ok() && !remember_file(&t, t.path, segments[i].size())) {
      s = NimbError::internal("documents file vanished after it was written");
    }
    if (!s.ok()) {
      trail = SegmentsTrail{};
      return std::move(s).error();
    }
    crash_point("checkpoint_after_segment");
  }
  if (!appends.empty()) {
    if (Status s = append_to_files(dir, store, appends); !s.ok()) {
      trail = SegmentsTrail{};
      return std::move(s).error();
    }
  }
  trail.docs = store.size();
  store.mark_unchanged();
  return true;
}

// Writes the documents so that a crash at any step leaves the loader a complete snapshot:
// either the previous one (the log since then is replayed over it) or the new one. The
// loader prefers docs-0.json over docs.json, so docs-0.json is removed first when leaving the
// segmented layout and written last when entering it; when the number of segments changes,
// a full docs.json bridges the switch, since old and new segments place documents differently.
Status write_documents(const Collection& c, const std::string& dir) {
  const DocStore& docs = c.store();
  if (c.segment_num < 2) {
    c.segments_trail = SegmentsTrail{};
    NIMB_RETURN_IF_ERROR(write_single_file(c, dir));
    crash_point("checkpoint_after_docs");
    remove_segments_from(dir, 0);
    return Status::OK();
  }
  uint64_t k = c.segment_num;
  const std::vector<std::vector<uint32_t>> segments = segment_positions(docs, k);
  if (count_segments(dir) == k) {
    NIMB_ASSIGN_OR_RETURN(bool written, write_changed_segments(c, dir, segments));
    if (written) {
      c.snapshot_trail = SnapshotTrail{};
      return Status::OK();
    }
  }
  c.segments_trail = SegmentsTrail{};
  if (count_segments(dir) != k) {
    NIMB_RETURN_IF_ERROR(write_single_file(c, dir));
    crash_point("checkpoint_after_docs");
    remove_segments_from(dir, 0);
  }
  c.snapshot_trail = SnapshotTrail{};
  SegmentsTrail next;
  next.files.resize(k);
  for (uint64_t i = k; i-- > 0;) {
    const std::string path = fs::join(dir, layout::docs_segment_file(i));
    NIMB_RETURN_IF_ERROR(write_docs_file(path, docs, segments[i]));
    crash_point("checkpoint_after_segment");
    if (!remember_file(&next.files[i], path, segments[i].size())) next.files.clear();
  }
  (void)fs::remove_file(fs::join(dir, layout::kDocsFile), true);
  if (next.files.size() == k) {
    next.docs = docs.size();
    c.segments_trail = std::move(next);
    docs.mark_unchanged();
  }
  return Status::OK();
}

Status write_index_files(const Collection& c, const std::string& dir) {
  if (!c.inverted_indexes.empty()) {
    std::string out;
    JsonWriter w(&out, true);
    write_inverted_indexes(w, c.inverted_indexes);
    NIMB_RETURN_IF_ERROR(atomic_write(fs::join(dir, layout::kInvertedIndexesFile), out, true));
  }
  return Status::OK();
}

// Full-text entries are per document and replaying the log cannot tell an entry it must
// replace from one it must add, so the index file is only ever paired with the documents it
// was made from: it goes before the documents are replaced and comes back after them. A
// crash in between leaves no file, and loading rebuilds the indexes from the documents.
Status remove_fts_file(const std::string& dir) {
  const std::string path = fs::join(dir, layout::kFtsIndexesFile);
  if (!fs::exists(path)) return Status::OK();
  NIMB_RETURN_IF_ERROR(fs::remove_file(path, true));
  (void)fs::sync_dir(dir);
  return Status::OK();
}

std::vector<std::pair<std::string, uint64_t>> fts_generations(const Collection& c) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [field, index] : c.fts_indexes) out.emplace_back(field, index.generation());
  std::sort(out.begin(), out.end());
  return out;
}

// Remembers that the file in place holds the collection's indexes as they are now.
void remember_fts_file(const Collection& c, const std::string& path) {
  auto id = file_id(path);
  c.fts_trail = id ? FtsFileTrail{path, id->inode, id->size, id->mtime_ns, fts_generations(c)}
                   : FtsFileTrail{};
}

// Whether the file in place already holds every index as it is now. Such a file is kept:
// the documents it goes with may change only in ways no index sees.
bool fts_file_current(const Collection& c, const std::string& dir) {
  const FtsFileTrail& t = c.fts_trail;
  const std::string path = fs::join(dir, layout::kFtsIndexesFile);
  if (c.fts_indexes.empty() || t.path != path) return false;
  return file_id(path) == FileId{t.inode, t.size, t.mtime_ns} &&
         t.generations == fts_generations(c);
}

Status write_fts_file(const Collection& c, const std::string& dir) {
  c.fts_trail = FtsFileTrail{};
  if (c.fts_indexes.empty()) return Status::OK();
  std::string out;
  JsonWriter w(&out, false);
  w.begin_object();
  for (const auto& [field, index] : c.fts_indexes) {
    w.key(field);
    index.write_json(w);
  }
  w.end_object();
  const std::string path = fs::join(dir, layout::kFtsIndexesFile);
  auto s = atomic_write(path, out, true);
  if (!s.ok()) return NimbError::internal("serialize fts_indexes failed: " + s.error().message);
  remember_fts_file(c, path);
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

namespace {

void remember_schema_file(const Collection& c, const std::string& path) {
  auto id = file_id(path);
  c.schema_trail = id ? SchemaFileTrail{path, id->inode, id->size, id->mtime_ns, c.schema}
                      : SchemaFileTrail{};
}

// schema.json is rewritten only when the schema differs from what the file in place holds:
// with a built graph it is most of the collection's metadata, and document writes never
// change it. Index metadata is streamed out a few megabytes at a time.
Status write_schema_file(const Collection& c, const std::string& dir) {
  const std::string path = fs::join(dir, layout::kSchemaFile);
  const SchemaFileTrail& t = c.schema_trail;
  if (t.path == path && file_id(path) == FileId{t.inode, t.size, t.mtime_ns} &&
      t.schema == c.schema) {
    return Status::OK();
  }
  c.schema_trail = SchemaFileTrail{};
  NIMB_RETURN_IF_ERROR(atomic_write_with(path, true, [&](int fd) {
    constexpr size_t kSpillBytes = size_t{4} << 20;
    std::string out;
    out.reserve(kSpillBytes + (kSpillBytes >> 2));
    Status written = Status::OK();
    JsonWriter w(&out, true);
    w.set_spill(
        [&](std::string* buf) {
          if (written.ok()) written = fs::write_all(fd, *buf);
          buf->clear();
        },
        kSpillBytes);
    write_collection_schema(w, c.schema);
    if (written.ok()) written = fs::write_all(fd, out);
    return written;
  }));
  remember_schema_file(c, path);
  return Status::OK();
}

// The write tokens, after the documents: a token is never on disk before the documents of
// the write it stands for. A replay over documents that already hold a write applies it again
// harmlessly, which is all an older tokens file can cause.
Status write_tokens_file(const Collection& c, const std::string& dir) {
  const std::string path = fs::join(dir, layout::kWriteTokensFile);
  if (c.write_tokens.empty()) {
    return fs::exists(path) ? fs::remove_file(path, true) : Status::OK();
  }
  std::string out;
  JsonWriter w(&out, false);
  w.begin_object();
  w.key("tokens");
  w.begin_array();
  for (const std::string& t : c.write_tokens.in_order()) w.string(t);
  w.end_array();
  w.end_object();
  return atomic_write(path, out, true);
}

Result<WriteTokens> read_tokens_file(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return fs::with_step("read write_tokens.json", std::move(text).error());
  auto bad = [](std::string what) {
    return fs::with_step("parse write_tokens.json", NimbError::internal(std::move(what)));
  };
  auto dom = parse_json_text(*text);
  if (!dom.ok()) return bad(dom.error().message);
  simdjson::dom::array tokens;
  if (dom->root()["tokens"].get_array().get(tokens)) return bad("expected {\"tokens\": [...]}");
  WriteTokens out;
  for (auto t : tokens) {
    std::string_view s;
    if (t.get_string().get(s)) return bad("a token that is not a string");
    out.add(std::string(s));
  }
  return out;
}

Status write_checkpoint(const Collection& c, const std::string& dir) {
  std::lock_guard<std::mutex> lock(checkpoint_mutex(dir));
  if (auto s = fs::create_dirs(dir); !s.ok()) return fs::with_step("create_dir_all", s.error());
  NIMB_ASSIGN_OR_RETURN(Manifest m, load_or_init_manifest(dir));
  // An append a crash interrupted leaves files the trails know nothing of: put them back to
  // the snapshot they extended before anything else is written.
  if (fs::exists(fs::join(dir, layout::kDocsAppendFile))) {
    c.snapshot_trail = SnapshotTrail{};
    c.segments_trail = SegmentsTrail{};
    NIMB_RETURN_IF_ERROR(repair_interrupted_append(dir));
  }
  NIMB_RETURN_IF_ERROR(write_schema_file(c, dir));
  // Index files go first, so that an index file is never older than the documents beside it.
  // Replaying the log moves each replayed document's index entries from the value it holds
  // to the value it gets, which repairs an index newer than the documents; an index older
  // than documents that already hold the logged values would keep entries of values no
  // document holds any more.
  NIMB_RETURN_IF_ERROR(write_index_files(c, dir));
  const bool fts_current = fts_file_current(c, dir);
  if (!fts_current) NIMB_RETURN_IF_ERROR(remove_fts_file(dir));
  NIMB_RETURN_IF_ERROR(write_documents(c, dir));
  if (!fts_current) NIMB_RETURN_IF_ERROR(write_fts_file(c, dir));
  NIMB_RETURN_IF_ERROR(write_tokens_file(c, dir));
  crash_point("checkpoint_before_manifest");
  Manifest next{m.wal_active_seq + 1, m.wal_active_seq, 0, 0};
  NIMB_RETURN_IF_ERROR(save_manifest(dir, next, true));
  crash_point("checkpoint_before_prune");
  return prune_wal_segments(dir, next);
}

}  // namespace

Status init_storage(const Collection& c, const std::string& dir) {
  tune_allocator_once();
  return checkpoint(c, dir);
}

DirFiles files_in(const std::string& dir) {
  return [dir](std::string_view name) -> std::optional<std::string> {
    std::string path = fs::join(dir, name);
    if (!fs::exists(path)) return std::nullopt;
    return path;
  };
}

Status load_docs_into(const std::string& dir, const DocsSink& sink, const DocsLoadOptions& options,
                      std::vector<size_t>* docs_per_file) {
  return load_docs_from(files_in(dir), sink, options, docs_per_file);
}

Status load_docs_from(const DirFiles& files, const DocsSink& sink, const DocsLoadOptions& options,
                      std::vector<size_t>* docs_per_file, const ClosedAt& closed_at) {
  NIMB_ASSIGN_OR_RETURN(AppendJournal journal, read_append_journal(files));
  auto load = [&](std::string_view name, const std::string& path, const DocsFileSteps& steps) {
    DocsLoadOptions o = options;
    if (closed_at) o.closed_at = closed_at(name);
    for (const auto& [file, keep] : journal) {
      if (file == name) o.closed_at = keep;
    }
    size_t count = 0;
    Status s = load_docs_file(path, steps, o, [&](std::vector<Doc>&& chunk) {
      count += chunk.size();
      sink(std::move(chunk));
    });
    if (docs_per_file != nullptr) docs_per_file->push_back(count);
    return s;
  };
  if (!files(layout::docs_segment_file(0))) {
    // A missing docs.json fails as unreadable, like any file that does not open.
    std::string path = files(layout::kDocsFile).value_or(std::string());
    return load(layout::kDocsFile, path, {"read docs.json", "parse docs.json"});
  }
  for (uint64_t i = 0;; ++i) {
    const std::string name = layout::docs_segment_file(i);
    const std::optional<std::string> path = files(name);
    if (!path) return Status::OK();
    std::string parse_step = "parse docs-" + std::to_string(i) + ".json";
    NIMB_RETURN_IF_ERROR(load(name, *path, {"read segment docs file", parse_step}));
  }
}

Result<std::vector<Doc>> load_docs(const std::string& dir) {
  std::vector<Doc> all;
  NIMB_RETURN_IF_ERROR(load_docs_into(dir, collect_into(&all)));
  return all;
}

namespace {

std::optional<StringMap<InvertedIndex>> try_load_inverted_indexes_file(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text.ok()) return std::nullopt;
  auto dom = parse_json_text(*text);
  if (!dom.ok()) return std::nullopt;
  auto indexes = inverted_indexes_from_element(dom->root());
  if (!indexes.ok()) return std::nullopt;
  for (auto& [name, index] : *indexes) index.reconstruct_range_map();
  return std::move(indexes).value();
}

std::optional<StringMap<FtsIndex>> try_load_fts_indexes_file(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text.ok()) return std::nullopt;
  auto dom = parse_json_text(*text);
  if (!dom.ok()) return std::nullopt;
  simdjson::dom::object fields;
  if (dom->root().get_object().get(fields)) return std::nullopt;
  StringMap<FtsIndex> out;
  for (auto field : fields) {
    auto index = FtsIndex::from_element(field.value);
    if (!index.ok()) return std::nullopt;
    out.insert_or_assign(std::string(field.key), std::move(index).value());
  }
  return out;
}

}  // namespace

std::optional<StringMap<InvertedIndex>> try_load_inverted_indexes(const std::string& dir) {
  return try_load_inverted_indexes_file(fs::join(dir, layout::kInvertedIndexesFile));
}

std::optional<StringMap<FtsIndex>> try_load_fts_indexes(const std::string& dir) {
  return try_load_fts_indexes_file(fs::join(dir, layout::kFtsIndexesFile));
}

namespace {

// A snapshot just loaded is the snapshot of the documents as loaded: a checkpoint before any
// of them changes (an index operation right after opening) keeps it, and one after appends
// only extends it. Files an interrupted append left are not what was loaded from them.
void remember_loaded_snapshot(const Collection& c, const std::string& dir,
                              const std::vector<size_t>& docs_per_file) {
  if (fs::exists(fs::join(dir, layout::kDocsAppendFile))) return;
  const DocStore& store = c.store();
  if (!fs::exists(fs::join(dir, layout::docs_segment_file(0)))) {
    SnapshotTrail t;
    if (remember_file(&t, fs::join(dir, layout::kDocsFile), store.size())) {
      c.snapshot_trail = std::move(t);
      store.mark_unchanged();
    }
    return;
  }
  // Segments are extended by routing new documents like a full write would, so they are
  // remembered only when each file holds exactly the documents that routing gives it.
  const uint64_t k = docs_per_file.size();
  if (k < 2) return;
  std::vector<size_t> routed(k);
  for (size_t pos = 0; pos < store.size(); ++pos) ++routed[layout::fnv1a64(store.doc(pos).id) % k];
  if (routed != docs_per_file) return;
  SegmentsTrail trail;
  trail.files.resize(k);
  for (uint64_t i = 0; i < k; ++i) {
    if (!remember_file(&trail.files[i], fs::join(dir, layout::docs_segment_file(i)), routed[i])) return;
  }
  trail.docs = store.size();
  c.segments_trail = std::move(trail);
  store.mark_unchanged();
}

// The column change recorded in the directory but perhaps not finished, if any.
Result<std::optional<SchemaChange>> read_pending_schema_change(const DirFiles& files) {
  const std::optional<std::string> path = files(layout::kSchemaChangeFile);
  if (!path) return std::optional<SchemaChange>();
  auto text = fs::read_file(*path);
  if (!text.ok()) return fs::with_step("read schema_change.json", std::move(text).error());
  auto change = parse_schema_change(*text);
  if (!change.ok()) return fs::with_step("parse schema_change.json", std::move(change).error());
  return std::optional<SchemaChange>(std::move(change).value());
}

}  // namespace

Status record_schema_change(const SchemaChange& change, const std::string& dir) {
  return atomic_write(fs::join(dir, layout::kSchemaChangeFile), schema_change_to_json(change), true);
}

Status finish_schema_change(Collection& c, const std::string& dir) {
  NIMB_RETURN_IF_ERROR(checkpoint(c, dir));
  if (c.inverted_indexes.empty()) {
    NIMB_RETURN_IF_ERROR(fs::remove_file(fs::join(dir, layout::kInvertedIndexesFile), true));
  }
  crash_point("schema_change_before_clear");
  NIMB_RETURN_IF_ERROR(fs::remove_file(fs::join(dir, layout::kSchemaChangeFile), true));
  (void)fs::sync_dir(dir);
  c.schema_change_pending = false;
  return Status::OK();
}

namespace {

// Bytes of the regular files directly under dir.
uint64_t top_level_bytes(const std::string& dir) {
  std::error_code ec;
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_ec;
    if (e.is_regular_file(size_ec)) total += e.file_size(size_ec);
  }
  return total;
}

}  // namespace

Result<Manifest> read_manifest(const DirFiles& files) {
  const std::optional<std::string> path = files(layout::kManifestFile);
  if (!path) return Manifest{};
  auto text = fs::read_file(*path);
  if (!text.ok()) return fs::with_step("read manifest", std::move(text).error());
  auto m = parse_manifest(*text);
  if (!m.ok()) return fs::with_step("parse manifest", std::move(m).error());
  return m;
}

namespace {

Result<Collection> load_collection(const std::string& dir, const LoadSource& source) {
  tune_allocator_once();
  const DirFiles files = source.files ? source.files : files_in(dir);
  // A missing schema.json fails as unreadable.
  auto schema_text = fs::read_file(files(layout::kSchemaFile).value_or(std::string()));
  if (!schema_text.ok()) return fs::with_step("read schema.json", std::move(schema_text).error());
  auto schema = parse_collection_schema(*schema_text);
  if (!schema.ok()) return fs::with_step("parse schema.json", std::move(schema).error());
  schema_text = std::string();
  // Each loaded chunk goes straight into the store, so no list of every Doc ever exists; a
  // failed load drops the half-built collection.
  Collection c(std::move(schema).value());
  if (!source.files) remember_schema_file(c, fs::join(dir, layout::kSchemaFile));
  std::vector<size_t> docs_per_file;
  DocsLoadOptions options;
  // The store grows once to its final size instead of doubling while the documents arrive.
  options.on_remaining = [&c](uint64_t remaining) { c.reserve_more(remaining); };
  NIMB_RETURN_IF_ERROR(load_docs_from(
      files, [&c](std::vector<Doc>&& chunk) { c.insert(std::move(chunk)); }, options,
      &docs_per_file, source.closed_at));
  // Only what is read from the directory itself can be extended by a checkpoint.
  if (!source.files) remember_loaded_snapshot(c, dir, docs_per_file);
  auto inverted = try_load_inverted_indexes_file(files(layout::kInvertedIndexesFile));
  auto fts = try_load_fts_indexes_file(files(layout::kFtsIndexesFile));
  if (inverted) c.inverted_indexes = std::move(*inverted);
  if (fts) {
    c.fts_indexes = std::move(*fts);
    // Before replay changes them.
    if (!source.files) remember_fts_file(c, fs::join(dir, layout::kFtsIndexesFile));
  }
  Manifest m;
  if (source.files) {
    NIMB_ASSIGN_OR_RETURN(m, read_manifest(files));
  } else {
    NIMB_ASSIGN_OR_RETURN(m, load_or_init_manifest(dir));
  }
  if (source.manifest != nullptr) *source.manifest = m;
  // A change recorded but perhaps not finished: the log holds only writes made before it, so
  // replaying the log and then applying the change gives the collection as the change left
  // it, whichever of the change's files reached the disk.
  if (std::optional<std::string> tokens = files(layout::kWriteTokensFile)) {
    NIMB_ASSIGN_OR_RETURN(c.write_tokens, read_tokens_file(*tokens));
  }
  NIMB_ASSIGN_OR_RETURN(std::optional<SchemaChange> pending, read_pending_schema_change(files));
  if (pending) c.name_indexes_as_before(*pending);
  if (source.replay) {
    NIMB_RETURN_IF_ERROR(source.replay(c, m));
  } else {
    NIMB_RETURN_IF_ERROR(replay_wal_segments(c, dir, m));
  }
  if (pending) {
    c.apply_schema_change(*pending);
    c.schema_change_pending = true;
  }
  // Each kind whose own file did not load is rebuilt from the schema, so one unreadable
  // file never costs the other kind its index.
  if (!inverted) c.rebuild_inverted_indexes();
  if (!fts) c.rebuild_fts_indexes();
  c.warm_ann_metadata();
  // The load's transient documents and parse buffers were freed on the loading threads;
  // hand their pages back instead of keeping them resident beside the collection.
  malloc_trim(0);
  return c;
}

}  // namespace

Status checkpoint(const Collection& c, const std::string& dir) {
  // Logged only when it takes a second or more.
  Progress progress("checkpoint of the collection at " + debug_quoted(dir),
                    with_commas(c.size()) + " documents", 0, std::chrono::milliseconds(1000));
  Status s = write_checkpoint(c, dir);
  if (!s.ok()) progress.failed();
  return s;
}

Result<Collection> load_from_path(const std::string& dir) { return load_from_source(dir, {}); }

Result<Collection> load_from_source(const std::string& dir, const LoadSource& source) {
  constexpr uint64_t kLoggedBytes = uint64_t{100} << 20;
  std::optional<Progress> progress;
  if (logging_enabled()) {
    if (const uint64_t bytes = top_level_bytes(dir); bytes >= kLoggedBytes) {
      progress.emplace("opening the collection at " + debug_quoted(dir),
                       with_commas(bytes >> 20) + " MB of files");
    }
  }
  Result<Collection> c = load_collection(dir, source);
  if (!c.ok() && progress) progress->failed();
  return c;
}

bool holds_collection(const std::string& dir) {
  return fs::exists(fs::join(dir, layout::kSchemaFile)) &&
         (fs::exists(fs::join(dir, layout::kDocsFile)) ||
          fs::exists(fs::join(dir, layout::docs_segment_file(0))));
}

}  // namespace nimb
