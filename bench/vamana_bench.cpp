// The Vamana first pass at scale: n clustered unit vectors of 128 floats (the benchmark
// suite's mixture: standard normal centres, 100 unless --centres, spread 1/sqrt(128) per
// component, rows normalised), the graph built with the grouped candidate search and, unless
// --grouped-only, with the exhaustive one, whose candidate lists must be identical. Prints the
// time of each first pass, of the whole graph build with the grouped one, and the process's
// peak resident memory.
//
//   nimb_vamana_bench [--n 100000] [--centres 100] [--metric 2] [--l 100] [--r 64] [--grouped-only]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/collection.h"
#include "index/ann_build.h"
#include "query/scoring.h"

namespace nimb {
namespace {

constexpr uint32_t kDim = 128;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_mb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

int run(int argc, char** argv) {
  size_t n = 100000;
  uint32_t metric = kMetricIp;
  uint64_t l = 100, r = 64;
  bool grouped_only = false;
  size_t centres_count = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0ull; };
    if (a == "--n") n = next();
    if (a == "--metric") metric = static_cast<uint32_t>(next());
    if (a == "--l") l = next();
    if (a == "--r") r = next();
    if (a == "--centres") centres_count = next();
    if (a == "--grouped-only") grouped_only = true;
  }
  std::mt19937 rng(7);
  std::normal_distribution<float> unit(0.0f, 1.0f), spread(0.0f, 1.0f / std::sqrt(float(kDim)));
  std::vector<DenseVector> centres(std::max<size_t>(centres_count, 1), DenseVector(kDim));
  for (DenseVector& c : centres) {
    for (float& x : c) x = unit(rng);
  }
  Collection c(CollectionSchema{"bench", {}, {VectorSchema{"v", DataType::kVectorFp32, kDim, std::nullopt}}});
  std::vector<Doc> batch;
  for (size_t i = 0; i < n; ++i) {
    DenseVector v = centres[rng() % centres.size()];
    double sq = 0;
    for (float& x : v) {
      x += spread(rng);
      sq += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sq));
    Doc d;
    d.id = std::to_string(i);
    d.vectors["v"] = std::move(v);
    batch.push_back(std::move(d));
    if (batch.size() == 10000 || i + 1 == n) c.insert(std::move(batch)), batch.clear();
  }
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  std::printf("%zu x %u, %zu centres, metric %u, L %llu, R %llu\n", n, kDim, centres.size(), metric,
              static_cast<unsigned long long>(l), static_cast<unsigned long long>(r));
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto t0 = std::chrono::steady_clock::now();
  const auto grouped = vamana_candidates(nodes, l, metric, {CandidateSearch::kGrouped, 0});
  std::printf("first pass, grouped: %.2f s, peak RSS %ld MB\n", seconds_since(t0), peak_rss_mb());
  t0 = std::chrono::steady_clock::now();
  (void)build_vamana_graph(nodes, r, l, 1.2, false, metric, {CandidateSearch::kGrouped, 0});
  std::printf("whole graph, grouped first pass: %.2f s\n", seconds_since(t0));
  if (grouped_only) return 0;
  t0 = std::chrono::steady_clock::now();
  const auto exhaustive = vamana_candidates(nodes, l, metric, {CandidateSearch::kExhaustive, 0});
  std::printf("first pass, exhaustive: %.2f s\n", seconds_since(t0));
  // Compared bit for bit, so that NaN distances compare equal.
  bool same = grouped.size() == exhaustive.size();
  for (size_t i = 0; same && i < grouped.size(); ++i) {
    same = grouped[i].size() == exhaustive[i].size() &&
           std::memcmp(grouped[i].data(), exhaustive[i].data(),
                       grouped[i].size() * sizeof(grouped[i][0])) == 0;
  }
  std::printf("candidate lists identical: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}

}  // namespace
}  // namespace nimb

int main(int argc, char** argv) { return nimb::run(argc, argv); }
