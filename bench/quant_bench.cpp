// Exact top-10 inner-product queries over 1,000,000 clustered 128-dimensional vectors held as
// float32, int8 and half precision: median query time, resident memory and vector bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/collection.h"
#include "query/scoring.h"

namespace nimb {
namespace {

constexpr size_t kDocs = 1000000;
constexpr uint32_t kDim = 128;
constexpr size_t kCentres = 1000;
constexpr size_t kQueries = 41;
constexpr size_t kBatch = 10000;

// Unit-variance centres with spread 0.35 around each: points near their cluster, clusters
// far apart, as embeddings are.
struct Mixture {
  std::vector<DenseVector> centres;
  std::normal_distribution<float> unit{0.0f, 1.0f};
  std::normal_distribution<float> spread{0.0f, 0.35f};

  explicit Mixture(std::mt19937* rng) : centres(kCentres, DenseVector(kDim)) {
    for (DenseVector& c : centres) {
      for (float& x : c) x = unit(*rng);
    }
  }
  DenseVector draw(std::mt19937* rng) {
    DenseVector v = centres[(*rng)() % kCentres];
    for (float& x : v) x += spread(*rng);
    return v;
  }
};

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// One collection at a time, so each one's resident memory is its own.
struct Loaded {
  std::string encoding;
  std::unique_ptr<Collection> collection;
  std::vector<std::vector<double>> queries;
  size_t next_query = 0;
  double rss = 0;
  size_t vector_bytes = 0;
};

Loaded& load(const std::string& encoding) {
  static Loaded l;
  if (l.encoding == encoding) return l;
  l.collection.reset();
  malloc_trim(0);
  std::mt19937 rng(7);
  Mixture mix(&rng);
  auto c = std::make_unique<Collection>(CollectionSchema{
      "bench", {}, {VectorSchema{"v", DataType::kVectorFp32, kDim, std::nullopt}}});
  for (size_t first = 0; first < kDocs; first += kBatch) {
    std::vector<Doc> docs(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
      docs[i].id = "doc-" + std::to_string(first + i);
      docs[i].vectors["v"] = mix.draw(&rng);
    }
    c->insert(std::move(docs));
  }
  if (encoding == "int8") c->quantize_field_int8("v");
  if (encoding == "fp16") c->quantize_field_fp16("v");
  l.queries.clear();
  l.next_query = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    DenseVector v = mix.draw(&rng);
    l.queries.emplace_back(v.begin(), v.end());
  }
  malloc_trim(0);
  const VectorColumn& column = *c->store().column("v");
  l.vector_bytes = 0;
  for (uint32_t e = 0; e < kRowEncodings; ++e) {
    l.vector_bytes += column.matrix(static_cast<RowEncoding>(e)).bytes();
  }
  l.collection = std::move(c);
  l.rss = rss_mb();
  l.encoding = encoding;
  return l;
}

// One query per repetition, cycling over the query set: the median is a query's median time.
void BM_ExactTopK(benchmark::State& state, const std::string& encoding) {
  Loaded& l = load(encoding);
  for (auto _ : state) {
    Query q;
    q.field_name = "v";
    q.vector = l.queries[l.next_query++ % l.queries.size()];
    auto hits = l.collection->query_positions(q, 10, kMetricIp);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["rss_MB"] = l.rss;
  state.counters["vectors_MB"] = static_cast<double>(l.vector_bytes) / 1e6;
}

#define NIMB_QUANT_BENCH(name)                                        \
  BENCHMARK_CAPTURE(BM_ExactTopK, name, std::string(#name))           \
      ->Unit(benchmark::kMillisecond)                                 \
      ->Iterations(1)                                                 \
      ->Repetitions(static_cast<int>(kQueries))                       \
      ->ReportAggregatesOnly(true)
NIMB_QUANT_BENCH(fp32);
NIMB_QUANT_BENCH(int8);
NIMB_QUANT_BENCH(fp16);

}  // namespace
}  // namespace nimb

BENCHMARK_MAIN();
