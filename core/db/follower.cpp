// Follower loads from pinned files, catch-up by reading the log's new complete records, and
// the background refresher.
#include "db/follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "db/diskann_files.h"
#include "model/doc.h"
#include "storage/layout.h"
#include "storage/manifest.h"
#include "storage/persistence.h"
#include "storage/wal.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/quoted.h"

namespace nimb {
namespace {

bool is_snapshot_file(std::string_view name) {
  return name == layout::kManifestFile || name == layout::kSchemaFile ||
         name == layout::kInvertedIndexesFile || name == layout::kFtsIndexesFile ||
         name == layout::kSchemaChangeFile || name == layout::kDocsAppendFile ||
         name == layout::kWriteTokensFile ||
         layout::is_docs_file_name(name);
}

FileStamp stamp_of(std::string name, const struct stat& st) {
  return FileStamp{std::move(name), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Reads the whole file behind fd from its start.
Result<std::string> read_all(int fd) {
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::os_error(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Paths through this process's descriptors read the file a descriptor holds even after it was
// replaced or removed. Without them a load reads the directory's paths and is checked
// against a stamp taken after it.
bool descriptor_paths() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// The directory changed under a load; it is tried again.
struct Changed {};

constexpr int kLoadAttempts = 200;

}  // namespace

Result<DirStamp> stamp_snapshot_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fs::with_step("read_dir", fs::os_error(errno));
  DirStamp out;
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fs::with_step("read_dir entry", fs::os_error(err));
      break;
    }
    if (!is_snapshot_file(e->d_name)) continue;
    struct stat st;
    // A file removed since the listing is left out, as a later listing will leave it out.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    out.push_back(stamp_of(e->d_name, st));
  }
  std::sort(out.begin(), out.end(),
            [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
  return out;
}

struct Follower::Pinned {
  DirStamp stamp;
  std::map<std::string, int, std::less<>> files;  // snapshot files by name
  std::map<std::string, uint64_t, std::less<>> closed_at;
  Manifest manifest;
  std::map<uint64_t, int> segments;  // the log after the checkpoint, by sequence number
  // The position reached in the active segment; its descriptor is opened once the segment
  // exists (-1 before).
  uint64_t seq = 0;
  uint64_t offset = 0;
  int tail_fd = -1;

  ~Pinned() {
    for (auto& [name, fd] : files) ::close(fd);
    for (auto& [seq, fd] : segments) {
      if (fd != tail_fd) ::close(fd);
    }
    if (tail_fd >= 0) ::close(tail_fd);
  }

  std::optional<std::string> path_of(const std::string& dir, std::string_view name) const {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    if (descriptor_paths()) return "/proc/self/fd/" + std::to_string(it->second);
    return fs::join(dir, name);
  }
};

Follower::Follower(std::string dir) : dir_(std::move(dir)) {}

Follower::~Follower() { stop_refreshing(); }

namespace {

// Opens every snapshot file of dir and the log segments after its checkpoint while the
// directory holds still: the stamps before and after the opening agree, and each descriptor
// is the file its stamp names. Sets changed when they do not.
Status pin_files(const std::string& dir, Follower::Pinned* p, std::optional<Changed>* changed) {
  NIMB_ASSIGN_OR_RETURN(p->stamp, stamp_snapshot_files(dir));
  auto has = [&](std::string_view name) {
    return std::any_of(p->stamp.begin(), p->stamp.end(),
                       [&](const FileStamp& f) { return f.name == name; });
  };
  if (!has(layout::kSchemaFile) || !(has(layout::kDocsFile) || has(layout::docs_segment_file(0)))) {
    // A writer between removing one documents layout and completing the other leaves a
    // directory that holds a collection again a moment later.
    *changed = Changed{};
    return NimbError::not_found(debug_quoted(dir) + " does not hold a collection");
  }
  for (const FileStamp& f : p->stamp) {
    const int fd = ::open(fs::join(dir, f.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) *changed = Changed{};
      return fs::with_step("open " + f.name, fs::os_error(errno));
    }
    p->files.emplace(f.name, fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fs::with_step("stat " + f.name, fs::os_error(errno));
    if (!(stamp_of(f.name, st) == f)) {
      *changed = Changed{};
      return NimbError::internal(f.name + " changed while it was opened");
    }
    if (layout::is_docs_file_name(f.name) && f.size >= kPrettyArrayClosing.size()) {
      // A checkpoint may extend the file in place later, over its closing: it is read as the
      // text it holds now.
      char tail[2];
      const uint64_t at = f.size - kPrettyArrayClosing.size();
      if (::pread(fd, tail, 2, static_cast<off_t>(at)) == 2 &&
          std::string_view(tail, 2) == kPrettyArrayClosing) {
        p->closed_at.emplace(f.name, at);
      }
    }
  }
  if (auto it = p->files.find(layout::kManifestFile); it != p->files.end()) {
    auto text = read_all(it->second);
    if (!text.ok()) return fs::with_step("read manifest", std::move(text).error());
    auto m = parse_manifest(*text);
    if (!m.ok()) return fs::with_step("parse manifest", std::move(m).error());
    p->manifest = *m;
  }
  const Manifest& m = p->manifest;
  for (uint64_t seq = m.wal_checkpoint_seq + 1; seq <= m.wal_active_seq; ++seq) {
    const int fd = ::open(fs::join(dir, wal_file_name(seq)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // never written, or removed by a checkpoint the stamp shows
      return fs::with_step("open wal segment", fs::os_error(errno));
    }
    p->segments.emplace(seq, fd);
  }
  p->seq = m.wal_active_seq;
  if (auto it = p->segments.find(p->seq); it != p->segments.end()) p->tail_fd = it->second;
  crash_point("follower_files_opened");
  NIMB_ASSIGN_OR_RETURN(DirStamp after, stamp_snapshot_files(dir));
  if (after != p->stamp) {
    *changed = Changed{};
    return NimbError::internal("the collection changed while its files were opened");
  }
  return Status::OK();
}

}  // namespace

Result<Collection> Follower::load(std::unique_ptr<Pinned>* out, uint64_t* replayed) {
  Status last = Status::OK();
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    if (attempt > 0) {
      // A writer in the middle of a checkpoint: give it a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 20)));
    }
    auto pinned = std::make_unique<Pinned>();
    std::optional<Changed> changed;
    last = pin_files(dir_, pinned.get(), &changed);
    if (!last.ok()) {
      if (changed) continue;
      return std::move(last).error();
    }
    Pinned& p = *pinned;
    uint64_t count = 0;
    LoadSource source;
    source.files = [&](std::string_view name) { return p.path_of(dir_, name); };
    source.closed_at = [&](std::string_view name) -> std::optional<uint64_t> {
      auto it = p.closed_at.find(name);
      if (it == p.closed_at.end()) return std::nullopt;
      return it->second;
    };
    source.replay = [&](Collection& c, const Manifest& m) -> Status {
      // Replay applies every record, whatever the engine's options.
      WritableScope writable(c);
      for (auto& [seq, fd] : p.segments) {
        if (seq <= m.wal_checkpoint_seq || seq > m.wal_active_seq) continue;
        const bool last_segment = seq == m.wal_active_seq;
        uint64_t offset = 0;
        NIMB_ASSIGN_OR_RETURN(std::vector<WalRecord> records,
                              read_wal_records(fd, &offset, last_segment));
        count += records.size();
        for (WalRecord& r : records) c.apply_wal_record(std::move(r));
        if (last_segment) p.offset = offset;
      }
      return Status::OK();
    };
    Result<Collection> c = load_from_source(dir_, source);
    // Through the directory's own paths, a load is only as good as the stamp after it.
    bool moved = false;
    if (!c.ok() || !descriptor_paths()) {
      Result<DirStamp> now = stamp_snapshot_files(dir_);
      moved = !now.ok() || *now != p.stamp;
    }
    if (moved) {
      if (!c.ok()) last = std::move(c).error();
      continue;
    }
    if (!c.ok()) return c;
    *out = std::move(pinned);
    *replayed = count;
    return c;
  }
  return NimbError::internal("the collection at " + debug_quoted(dir_) + " changed during " +
                                std::to_string(kLoadAttempts) + " attempts to load it" +
                                (last.ok() ? std::string() : ": " + last.error().message));
}

Result<std::unique_ptr<Follower>> Follower::open(const std::string& dir,
                                                 std::shared_ptr<SharedEngine>* engine) {
  if (!holds_collection(dir)) {
    return NimbError::not_found("collection not found at " + debug_quoted(dir));
  }
  std::unique_ptr<Follower> f(new Follower(dir));
  uint64_t replayed = 0;
  NIMB_ASSIGN_OR_RETURN(Collection c, f->load(&f->pinned_, &replayed));
  c.read_only = true;
  *engine = std::make_shared<SharedEngine>(std::move(c));
  f->loads_ = 1;
  f->applied_ = replayed;
  return f;
}

Result<uint64_t> Follower::catch_up(SharedEngine& engine, DiskAnnFiles& files,
                                    const BlockingHook& blocking) {
  std::lock_guard<std::mutex> lock(mu_);
  NIMB_ASSIGN_OR_RETURN(DirStamp now, stamp_snapshot_files(dir_));
  if (now != pinned_->stamp) {
    std::unique_ptr<Pinned> pinned;
    uint64_t replayed = 0;
    NIMB_ASSIGN_OR_RETURN(Collection fresh, load(&pinned, &replayed));
    {
      auto guard = lock_for_writing(engine, blocking);
      fresh.read_only = true;
      fresh.enable_mmap = engine.engine.enable_mmap;
      engine.engine = std::move(fresh);
      // The new engine counts written DiskANN files from zero again.
      files.forget_all();
    }
    pinned_ = std::move(pinned);
    ++loads_;
    applied_ += replayed;
    return replayed;
  }
  Pinned& p = *pinned_;
  if (p.tail_fd < 0) {
    const int fd = ::open(fs::join(dir_, wal_file_name(p.seq)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return uint64_t{0};  // nothing written since the checkpoint
      return fs::with_step("open wal segment", fs::os_error(errno));
    }
    p.tail_fd = fd;
    p.offset = 0;
  }
  // Parsed before the engine is locked, so readers wait only for the apply.
  NIMB_ASSIGN_OR_RETURN(std::vector<WalRecord> records, read_wal_records(p.tail_fd, &p.offset, true));
  if (records.empty()) return uint64_t{0};
  {
    auto guard = lock_for_writing(engine, blocking);
    WritableScope writable(engine.engine);
    for (WalRecord& r : records) engine.engine.apply_wal_record(std::move(r));
  }
  applied_ += records.size();
  return static_cast<uint64_t>(records.size());
}

namespace {

// The followers whose refresher runs, and whether the process still lets refreshers start.
struct Refreshers {
  std::mutex mu;
  std::set<Follower*> running;
  bool stopped_for_good = false;
};

Refreshers& refreshers() {
  static Refreshers* r = new Refreshers();  // never destroyed: used until the process ends
  return *r;
}

}  // namespace

void Follower::start_refreshing(double interval_seconds, std::shared_ptr<SharedEngine> engine,
                                DiskAnnFiles* files) {
  stop_refreshing();
  Refreshers& all = refreshers();
  std::lock_guard<std::mutex> registry(all.mu);
  if (all.stopped_for_good) return;
  all.running.insert(this);
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    stop_ = false;
  }
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval_seconds));
  refresher_ = std::thread([this, interval, engine = std::move(engine), files] {
    std::unique_lock<std::mutex> lock(refresh_mu_);
    while (!refresh_cv_.wait_for(lock, interval, [this] { return stop_; })) {
      lock.unlock();
      Result<uint64_t> r = catch_up(*engine, *files, {});
      lock.lock();
      if (r.ok()) {
        refresh_error_.reset();
      } else {
        refresh_error_ = r.error();
      }
    }
  });
}

void Follower::stop_refreshing() {
  Refreshers& all = refreshers();
  std::lock_guard<std::mutex> registry(all.mu);
  all.running.erase(this);
  join_refresher();
}

void Follower::stop_all_refreshing() {
  Refreshers& all = refreshers();
  std::lock_guard<std::mutex> registry(all.mu);
  all.stopped_for_good = true;
  for (Follower* f : all.running) f->join_refresher();
  all.running.clear();
}

void Follower::join_refresher() {
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    stop_ = true;
  }
  refresh_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

std::optional<NimbError> Follower::last_refresh_error() const {
  std::lock_guard<std::mutex> lock(refresh_mu_);
  return refresh_error_;
}

uint64_t Follower::loads() const { return loads_.load(); }

uint64_t Follower::records_applied() const { return applied_.load(); }

}  // namespace nimb
