// Fuzz target of opening a collection whose log is damaged: the input becomes the log
// segments of a small indexed collection (split at the first form feed into a finished
// segment and the active one, else the active one alone) and the directory is loaded.
// Loading must fail with an Internal error or give a collection whose indexes rebuild.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/collection.h"
#include "storage/manifest.h"
#include "storage/persistence.h"
#include "storage/wal.h"
#include "fuzz_util.h"
#include "util/fs.h"

namespace {

// The collection every input is replayed onto, created once per process and removed at exit.
class BaseCollection {
 public:
  BaseCollection() {
    char tmpl[] = "/tmp/nimb-fuzz-wal-XXXXXX";
    nimb::fuzz::require(::mkdtemp(tmpl) != nullptr, "a temporary directory");
    dir_ = tmpl;
    nimb::CollectionSchema schema;
    schema.name = "c";
    auto param = [](const char* type, nimb::Json::Object extra) {
      extra["type"] = nimb::Json(type);
      extra["built"] = nimb::Json(true);
      return nimb::Json(std::move(extra));
    };
    schema.fields.push_back({"x", nimb::DataType::kInt64, true,
                             param("invert", {{"enable_range_optimization", nimb::Json(true)}})});
    schema.fields.push_back({"body", nimb::DataType::kString, true, param("fts", {})});
    schema.vectors.push_back({"v", nimb::DataType::kVectorFp32, 2, std::nullopt});
    nimb::Collection c(std::move(schema));
    nimb::Doc a;
    a.id = "a";
    a.fields["x"] = nimb::Json(int64_t{1});
    a.fields["body"] = nimb::Json("red fox");
    a.vectors["v"] = nimb::DenseVector{1.0f, 0.0f};
    nimb::Doc b = a;
    b.id = "b";
    b.fields["x"] = nimb::Json(int64_t{2});
    c.insert({std::move(a), std::move(b)});
    c.rebuild_in_memory_indexes();
    auto s = nimb::init_storage(c, dir_);
    nimb::fuzz::require(s.ok(), "the base collection is written");
  }
  ~BaseCollection() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void write_file(const std::string& path, std::string_view bytes) {
  auto s = nimb::atomic_write(path, bytes, false);
  nimb::fuzz::require(s.ok(), "a log segment is written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const BaseCollection base;
  const std::string& dir = base.dir();
  auto m = nimb::load_or_init_manifest(dir);
  nimb::fuzz::require_ok(m, "the base manifest reads");
  // The snapshot holds the segments up to the checkpoint; the input follows it.
  nimb::Manifest next = *m;
  const std::string_view input = nimb::fuzz::as_text(data, size);
  const size_t split = input.find('\f');
  uint64_t seq = m->wal_checkpoint_seq;
  if (split != std::string_view::npos) {
    write_file(nimb::fs::join(dir, nimb::wal_file_name(++seq)), input.substr(0, split));
    write_file(nimb::fs::join(dir, nimb::wal_file_name(++seq)), input.substr(split + 1));
  } else {
    write_file(nimb::fs::join(dir, nimb::wal_file_name(++seq)), input);
  }
  next.wal_active_seq = seq;
  nimb::fuzz::require(nimb::save_manifest(dir, next, false).ok(), "the manifest is written");

  auto loaded = nimb::load_from_path(dir);
  if (loaded.ok()) {
    loaded->rebuild_in_memory_indexes();
  } else {
    nimb::fuzz::require(loaded.error().kind == nimb::ErrorKind::kInternal,
                        "a damaged log fails the load with an Internal error");
  }

  // Back to the base state: no segment after the checkpoint.
  for (uint64_t s = m->wal_checkpoint_seq + 1; s <= seq; ++s) {
    ::unlink(nimb::fs::join(dir, nimb::wal_file_name(s)).c_str());
  }
  nimb::fuzz::require(nimb::save_manifest(dir, *m, false).ok(), "the manifest is restored");
  return 0;
}
