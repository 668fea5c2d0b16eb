// Storage throughput on 100,000 documents with a 128-dimensional vector and three scalar
// fields: checkpoint serialisation and snapshot loading in MB/s, log appends in records/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "storage/persistence.h"
#include "storage/wal.h"
#include "model/json_writer.h"

namespace nimb {
namespace {

// Also the count BM_SnapshotLoad expects back from every parse.
constexpr size_t kDocs = 100000;
constexpr size_t kDim = 128;

// The generator is reseeded with 42 on every call, so every call gives identical vectors and
// fields; first_id shifts only the ids. Category cycles over 20 values and price over 1000.
std::vector<Doc> make_docs(size_t n, uint64_t first_id = 0) {
  std::mt19937 rng(42);
  std::normal_distribution<float> gauss;
  std::vector<Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    Doc& d = docs[i];
    d.id = "doc-" + std::to_string(first_id + i);
    DenseVector v(kDim);
    for (float& x : v) x = gauss(rng);
    d.vectors["embedding"] = std::move(v);
    d.fields["category"] = Json("cat-" + std::to_string(i % 20));
    d.fields["price"] = Json(static_cast<uint64_t>(i % 1000));
    d.fields["title"] = Json("a short title " + std::to_string(i));
  }
  return docs;
}

// Built once, on first use, and shared by the serialisation and load benchmarks.
const std::vector<Doc>& corpus() {
  static const std::vector<Doc> docs = make_docs(kDocs);
  return docs;
}

// Serialises the whole corpus with write_docs; BM_SnapshotLoad parses this same text, so both
// report throughput over identical bytes.
std::string pretty_snapshot() {
  std::string out;
  JsonWriter w(&out, true);
  write_docs(w, corpus());
  return out;
}

void BM_CheckpointSerialize(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = pretty_snapshot();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // bytes holds the last iteration's size, which is the same in every iteration because the corpus
  // never changes.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["snapshot_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_SnapshotLoad(benchmark::State& state) {
  // Built once outside the timed loop, so each iteration times only the DOM parse and the
  // conversion to documents.
  simdjson::padded_string text(pretty_snapshot());
  for (auto _ : state) {
    auto dom = parse_json_dom(text);
    auto docs = docs_from_element(*dom);
    // Each parse must give back all kDocs documents.
    if (!docs.ok() || docs->size() != kDocs) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// Appends batches of state.range(0) documents with fdatasync, as the "interval" and "manual"
// durability modes do.
void BM_WalAppend(benchmark::State& state) {
  // mkdtemp fills in the XXXXXX in place, so each run appends into its own directory, removed at
  // the end.
  char tmpl[] = "/tmp/nimb-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  size_t batch = static_cast<size_t>(state.range(0));
  // The record is built and serialised once; the loop times only the append of the same JSON.
  WalRecord record{WalOp::kInsert, make_docs(batch), {}};
  std::string json = wal_record_to_json(record);
  for (auto _ : state) {
    // The false flag is what log_and_apply passes in every durability mode except always.
    if (!append_wal_json(dir, json, false).ok()) state.SkipWithError("append failed");
  }
  // Items are documents (batch per append); records_per_s counts appends, one record each.
  state.SetItemsProcessed(static_cast<int64_t>(batch * state.iterations()));
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CheckpointSerialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Runs once with one-document records and once with 1000-document records.
BENCHMARK(BM_WalAppend)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace nimb

BENCHMARK_MAIN();
