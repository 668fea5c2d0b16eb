// Parallel, ordered load of a documents file with bounded memory.
#include "storage/docs_loader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "storage/docs_on_demand.h"
#include "util/fs.h"
#include "util/worker_pool.h"

namespace nimb {
namespace {

// The structure scan reads the file in pieces of this size, so it never holds the whole text.
constexpr size_t kScanPieceBytes = size_t{8} << 20;

// Scans the file in pieces, handing each batch of completed ranges to emit as it is found,
// so parsing can start before the scan ends.
Status scan_ranges(const fs::ReadFile& file, const DocsFileSteps& steps, uint64_t range_bytes,
                   const std::function<void(std::vector<JsonArrayRange>&&)>& emit) {
  JsonArrayRangeScanner scanner(range_bytes);
  std::string piece;
  for (uint64_t at = 0; at < file.size(); at += piece.size()) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kScanPieceBytes, file.size() - at)));
    if (auto s = file.read_at(at, piece.data(), piece.size()); !s.ok()) {
      return fs::with_step(steps.read, s.error());
    }
    std::vector<JsonArrayRange> found;
    Status scanned = scanner.scan(piece, &found);
    // Ranges completed before a fault are still parsed, so that a fault inside one of them,
    // earlier in the file, decides the error.
    if (!found.empty()) emit(std::move(found));
    if (!scanned.ok()) return fs::with_step(steps.parse, scanned.error());
  }
  if (auto s = scanner.finish(); !s.ok()) return fs::with_step(steps.parse, s.error());
  return Status::OK();
}

// One worker's parser and text buffer. Each range is read as "[" + range + "]" with simdjson's
// padding after it, so the parser needs no copy of its own.
class RangeParser {
 public:
  // An exception cannot leave a worker thread without ending the process, so running out of
  // memory fails the load like any other error of the range.
  Result<std::vector<Doc>> parse(const fs::ReadFile& file, const DocsFileSteps& steps,
                                 const JsonArrayRange& range, bool on_demand) {
    try {
      return parse_range(file, steps, range, on_demand);
    } catch (const std::bad_alloc&) {
      return fs::with_step(steps.parse, NimbError::internal("out of memory"));
    }
  }

 private:
  Result<std::vector<Doc>> parse_range(const fs::ReadFile& file, const DocsFileSteps& steps,
                                       const JsonArrayRange& range, bool on_demand) {
    uint64_t len = range.end - range.begin + 2;
    if (len > simdjson::SIMDJSON_MAXSIZE_BYTES) {
      return fs::with_step(steps.parse, NimbError::internal(
                                            "array element of " + std::to_string(len - 2) +
                                            " bytes exceeds the parser's limit"));
    }
    reserve(static_cast<size_t>(len) + simdjson::SIMDJSON_PADDING);
    buf_[0] = '[';
    if (auto s = file.read_at(range.begin, buf_.get() + 1, len - 2); !s.ok()) {
      return fs::with_step(steps.read, s.error());
    }
    buf_[len - 1] = ']';
    std::memset(buf_.get() + len, 0, simdjson::SIMDJSON_PADDING);
    // One pass straight into documents; whatever it does not take, the DOM reads (and
    // reports errors of) as it always has.
    if (on_demand) {
      if (!on_demand_) on_demand_ = std::make_unique<OnDemandDocsReader>();
      auto docs = on_demand_->read(buf_.get(), len, len + simdjson::SIMDJSON_PADDING, range.count);
      if (docs) return std::move(*docs);
    }
    JsonElement root;
    if (auto err = parser_.parse(buf_.get(), len, false).get(root)) {
      return fs::with_step(steps.parse, NimbError::internal(simdjson::error_message(err)));
    }
    auto docs = docs_from_element(root);
    if (!docs.ok()) return fs::with_step(steps.parse, std::move(docs).error());
    return docs;
  }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    buf_ = std::make_unique_for_overwrite<char[]>(n);
    capacity_ = n;
  }

  std::unique_ptr<OnDemandDocsReader> on_demand_;
  simdjson::dom::parser parser_;  // allocates only when a range needs it
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
};

using ParseRange = std::function<Result<std::vector<Doc>>(RangeParser&, const JsonArrayRange&)>;

// Scans the file on one thread while workers parse the ranges found so far, and hands the
// results to the sink in file order on the calling thread. Workers claim a range only while
// fewer than `window` results wait ahead of the sink; results sit in slot i % window until
// the sink takes them. A scan error counts as the failure of the range after the last one it
// found, so the first failure in file order decides the error.
class OrderedRangePool {
 public:
  OrderedRangePool(unsigned workers, const ParseRange& parse)
      : window_(2 * size_t{std::max(workers, 1u)}), parse_(parse), slots_(window_) {
    for (unsigned w = 0; w < workers; ++w) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers still finish the load; none at all is handled in deliver
      }
    }
  }

  ~OrderedRangePool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    claimable_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Called by the scanning thread.
  void add(std::vector<JsonArrayRange>&& found) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ranges_.insert(ranges_.end(), found.begin(), found.end());
    }
    claimable_.notify_all();
    done_.notify_all();
  }
  void finish_scan(Status status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      scan_status_ = std::move(status);
      scanned_ = true;
    }
    claimable_.notify_all();
    done_.notify_all();
  }

  Status deliver(const DocsSink& sink, const std::function<void(uint64_t)>& on_remaining) {
    RangeParser inline_parser;
    bool counted = false;
    for (size_t i = 0;; ++i) {
      std::optional<Result<std::vector<Doc>>> docs;
      std::optional<uint64_t> remaining;
      {
        std::unique_lock<std::mutex> lock(mu_);
        done_.wait(lock, [&] { return i < ranges_.size() || scanned_; });
        if (i >= ranges_.size()) return scan_status_;
        if (!counted && scanned_ && scan_status_.ok()) {
          counted = true;
          uint64_t elements = 0, bytes = 0;
          for (size_t j = i; j < ranges_.size(); ++j) {
            elements += ranges_[j].count;
            bytes += ranges_[j].end - ranges_[j].begin;
          }
          // Elements are only counted, not yet read: a damaged file of tiny ones must not
          // make the caller reserve for documents that cannot fit its bytes (the shortest
          // document is {"id":"","vectors":{},"fields":{}}, 34 bytes).
          remaining = std::min(elements, bytes / 34 + 1);
        }
        if (threads_.empty()) {
          const JsonArrayRange range = ranges_[i];
          lock.unlock();
          docs = parse_(inline_parser, range);
        }
      }
      if (remaining && on_remaining) on_remaining(*remaining);
      if (!docs) docs = take(i);
      if (!docs->ok()) return std::move(*docs).error();
      sink(std::move(*docs).value());
    }
  }

 private:
  Result<std::vector<Doc>> take(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Result<std::vector<Doc>>>& slot = slots_[i % window_];
    done_.wait(lock, [&] { return slot.has_value(); });
    Result<std::vector<Doc>> docs = std::move(*slot);
    slot.reset();
    delivered_ = i + 1;
    if (!docs.ok()) stop_ = true;
    lock.unlock();
    claimable_.notify_all();
    return docs;
  }

  void work() {
    RangeParser parser;
    for (;;) {
      size_t i;
      JsonArrayRange range;
      {
        std::unique_lock<std::mutex> lock(mu_);
        claimable_.wait(lock, [&] {
          return stop_ || (next_ < ranges_.size() && next_ < delivered_ + window_) ||
                 (scanned_ && next_ >= ranges_.size());
        });
        if (stop_ || next_ >= ranges_.size()) return;
        i = next_++;
        range = ranges_[i];
      }
      Result<std::vector<Doc>> docs = parse_(parser, range);
      {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[i % window_] = std::move(docs);
      }
      done_.notify_all();
    }
  }

  const size_t window_;
  const ParseRange& parse_;
  std::mutex mu_;
  std::condition_variable claimable_;
  std::condition_variable done_;
  std::vector<JsonArrayRange> ranges_;  // found so far, in file order
  bool scanned_ = false;
  Status scan_status_ = Status::OK();
  size_t next_ = 0;
  size_t delivered_ = 0;
  bool stop_ = false;
  std::vector<std::optional<Result<std::vector<Doc>>>> slots_;
  std::vector<std::thread> threads_;
};

// The loader keeps threads of its own rather than running on the worker pool: its parsers
// wait for the scanner to find ranges, and a pool task must never block on anything but a
// batch of its own. It sizes itself like the pool, so query_threads bounds it too.
bool uses_on_demand(const DocsLoadOptions& options) {
  switch (options.on_demand) {
    case DocsLoadOptions::OnDemand::kAlways: return true;
    case DocsLoadOptions::OnDemand::kNever: return false;
    case DocsLoadOptions::OnDemand::kWhenFaster: return OnDemandDocsReader::accelerated();
  }
  return false;
}

unsigned loader_workers(const DocsLoadOptions& options) {
  return std::max(options.workers != 0 ? options.workers : worker_pool_size(), 1u);
}

}  // namespace

Status load_docs_file(const std::string& path, const DocsFileSteps& steps,
                      const DocsLoadOptions& options, const DocsSink& sink) {
  auto file = fs::ReadFile::open(path);
  if (!file.ok()) return fs::with_step(steps.read, std::move(file).error());
  if (options.closed_at) {
    if (auto s = file->end_with(*options.closed_at, std::string(kPrettyArrayClosing)); !s.ok()) {
      return fs::with_step(steps.read, s.error());
    }
  }
  const bool on_demand = uses_on_demand(options);
  ParseRange parse = [&](RangeParser& parser, const JsonArrayRange& range) {
    return parser.parse(*file, steps, range, on_demand);
  };
  const unsigned workers = loader_workers(options);
  // A file of one range needs no thread: small collections load on the calling thread, which
  // scans first and then parses.
  const bool threaded = workers > 1 && file->size() > options.range_bytes;
  OrderedRangePool pool(threaded ? workers : 0, parse);
  auto scan = [&] {
    pool.finish_scan(scan_ranges(*file, steps, options.range_bytes,
                                 [&](std::vector<JsonArrayRange>&& found) { pool.add(std::move(found)); }));
  };
  if (!threaded) {
    scan();
    return pool.deliver(sink, options.on_remaining);
  }
  // The scan runs beside the workers, so parsing starts with the first range found instead
  // of after a pass over the whole file.
  std::thread scanner;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{scanner};
  try {
    scanner = std::thread(scan);
  } catch (const std::system_error&) {
    scan();
  }
  return pool.deliver(sink, options.on_remaining);
}

}  // namespace nimb
