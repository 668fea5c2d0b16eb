// Filter evaluation throughput: one compiled filter over a million in-memory documents,
// reported as documents and predicate evaluations per second on one core; over the
// collection's compact store and, for comparison, over Doc records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "filter/filter_parser.h"

namespace nimb {
namespace {

constexpr char kFilter[] = "category = 'x' and price >= 10 and not tags contain_all ['y']";
// NIMB_BENCH_DOCS overrides the document count (a cache-resident run, for comparison).
size_t doc_count() {
  const char* env = std::getenv("NIMB_BENCH_DOCS");
  return env != nullptr ? std::strtoul(env, nullptr, 10) : 1'000'000;
}

// Seeded documents: a category out of four, an integer or float price in [0, 40), one to
// three tags out of four, and two fields the filter does not read.
const std::vector<Doc>& docs() {
  static const std::vector<Doc> docs = [] {
    std::mt19937 rng(42);
    const char* categories[] = {"x", "w", "v", "u"};
    const char* tags[] = {"y", "z", "t", "s"};
    std::vector<Doc> out(doc_count());
    for (size_t i = 0; i < out.size(); ++i) {
      Doc& d = out[i];
      d.id = "doc-" + std::to_string(i);
      d.fields["category"] = Json(categories[rng() % 4]);
      if (rng() % 2) {
        d.fields["price"] = Json(static_cast<uint64_t>(rng() % 40));
      } else {
        d.fields["price"] = Json((rng() % 4000) / 100.0);
      }
      Json::Array t;
      for (unsigned n = 1 + rng() % 3; n > 0; --n) t.emplace_back(tags[rng() % 4]);
      d.fields["tags"] = Json(std::move(t));
      d.fields["title"] = Json("title " + std::to_string(i));
      d.fields["year"] = Json(static_cast<uint64_t>(1990 + rng() % 30));
    }
    return out;
  }();
  return docs;
}

FilterExpr compile(std::string_view text) {
  Result<FilterExpr> r = parse_filter(text);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(r).value();
}

const Collection& collection() {
  static const Collection c(CollectionSchema{}, docs());
  return c;
}

size_t count_matches(const FilterExpr& f, const std::vector<Doc>& all) {
  size_t n = 0;
  for (const Doc& d : all) n += f.matches(d);
  return n;
}

// Predicates the conjunction actually evaluates: every document reaches the first, those
// passing it reach the second, and so on (short-circuit).
size_t predicate_evaluations(const std::vector<Doc>& all) {
  const char* prefixes[] = {"category = 'x'", "category = 'x' and price >= 10"};
  size_t total = all.size();
  for (const char* p : prefixes) total += count_matches(compile(p), all);
  return total;
}

void report(benchmark::State& state, size_t matched) {
  const std::vector<Doc>& all = docs();
  const size_t predicates = predicate_evaluations(all);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["docs/s"] =
      benchmark::Counter(iterations * all.size(), benchmark::Counter::kIsRate);
  state.counters["predicates/s"] =
      benchmark::Counter(iterations * predicates, benchmark::Counter::kIsRate);
  state.counters["predicates/doc"] = static_cast<double>(predicates) / all.size();
  state.counters["matched"] = static_cast<double>(matched);
}

// Runs count(filter) per iteration and reports the rates.
template <typename Count>
void run_filter(benchmark::State& state, Count count) {
  const FilterExpr filter = compile(kFilter);
  size_t matched = 0;
  for (auto _ : state) {
    matched = count(filter);
    benchmark::DoNotOptimize(matched);
  }
  report(state, matched);
}

// The engine's own scan (Collection::positions_matching), as delete_by_filter runs it.
void BM_FilterMatchesStore(benchmark::State& state) {
  const Collection& c = collection();  // built before the timing starts
  run_filter(state, [&](const FilterExpr& f) { return c.positions_matching(f).size(); });
}
BENCHMARK(BM_FilterMatchesStore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FilterMatchesDocRecords(benchmark::State& state) {
  const std::vector<Doc>& all = docs();
  run_filter(state, [&](const FilterExpr& f) { return count_matches(f, all); });
}
BENCHMARK(BM_FilterMatchesDocRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseFilter(benchmark::State& state) {
  for (auto _ : state) {
    Result<FilterExpr> r = parse_filter(kFilter);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseFilter);

}  // namespace
}  // namespace nimb

BENCHMARK_MAIN();
