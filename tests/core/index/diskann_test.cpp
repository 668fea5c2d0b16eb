// The DiskANN file end to end: PQ training against a plain reference, the header and its
// damage table, the node layout, the beam search, the build into a collection directory and
// the query route over documents written after the build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>

#include "ann_test_util.h"
#include "index/diskann/diskann_build.h"
#include "index/diskann/diskann_index.h"
#include "index/diskann/diskann_query.h"
#include "index/diskann/format.h"
#include "index/diskann/pq.h"
#include "query/scoring.h"
#include "model/json_reader.h"

namespace nimb::diskann {
namespace {

using ann_test::clustered_docs;
using ann_test::collection_of;
using ann_test::DocMix;
using ann_test::vec_doc;

namespace stdfs = std::filesystem;

// Gives each test its own directory under /tmp: mkdtemp fills in the six X characters, and the
// destructor removes the whole tree, including files the test wrote into it.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/nimb-diskann-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

// Each row is pushed with its own length, so a set can hold rows shorter than the dimension the
// codebook is trained for.
VectorSet set_of(const std::vector<std::vector<float>>& rows) {
  VectorSet s;
  for (const auto& r : rows) s.push(r.data(), r.size());
  return s;
}

// With levels above zero every component is a whole number below levels, so many points and
// distances tie; with levels 3 the values are 0, 1 or 2. Otherwise components are standard normal.
// The same seed always gives the same rows.
std::vector<std::vector<float>> random_rows(uint32_t seed, size_t n, size_t d, int levels = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(n, std::vector<float>(d));
  for (auto& r : rows) {
    for (float& x : r) x = levels > 0 ? static_cast<float>(rng() % levels) : g(rng);  // levels: many ties
  }
  return rows;
}

// Training as plainly written: seeding recomputes each point's distance to every centroid.
std::vector<float> reference_chunk(const std::vector<std::vector<float>>& rows, size_t begin, uint32_t w) {
  // At most 256 centroids per chunk; with fewer points than that, every point becomes a centroid.
  const size_t n = rows.size(), k = std::min<size_t>(n, 256);
  // Components past the end of a short row read as zero, so a row cut to 4 of 7 values trains as
  // if zero-padded.
  auto pt = [&](size_t i, uint32_t t) { return t + begin < rows[i].size() ? rows[i][begin + t] : 0.0f; };
  auto dist = [&](size_t i, const float* c) {
    float s = 0.0f;
    for (uint32_t t = 0; t < w; ++t) {
      const float diff = pt(i, t) - c[t];
      s += diff * diff;
    }
    return s;
  };
  std::vector<float> cent;
  // The first centroid is always point 0.
  for (uint32_t t = 0; t < w; ++t) cent.push_back(pt(0, t));
  // Farthest-point seeding: each round adds the point whose nearest existing centroid is farthest.
  // Because the comparison is >=, a tie goes to the later point, and best starting at -1 makes
  // point 0 eligible even when every distance is zero.
  while (cent.size() < k * w) {
    size_t pick = 0;
    float best = -1.0f;
    for (size_t i = 0; i < n; ++i) {
      float m = dist(i, &cent[0]);
      for (size_t c = 1; c < cent.size() / w; ++c) m = std::min(m, dist(i, &cent[c * w]));
      if (m >= best) best = m, pick = i;
    }
    for (uint32_t t = 0; t < w; ++t) cent.push_back(pt(pick, t));
  }
  // Twelve rounds of assignment and averaging. The assignment uses strict <, so a point equally
  // near two centroids joins the lower-numbered one. The float sums are accumulated in point
  // order, so exact equality with the trained codebook depends on the same order.
  for (int round = 0; round < 12; ++round) {
    std::vector<float> sums(cent.size(), 0.0f);
    std::vector<size_t> members(k, 0);
    for (size_t i = 0; i < n; ++i) {
      size_t a = 0;
      for (size_t c = 1; c < k; ++c) {
        if (dist(i, &cent[c * w]) < dist(i, &cent[a * w])) a = c;
      }
      ++members[a];
      for (uint32_t t = 0; t < w; ++t) sums[a * w + t] += pt(i, t);
    }
    for (size_t c = 0; c < k; ++c) {
      // A centroid with no members keeps its previous position instead of dividing by zero.
      if (members[c] == 0) continue;
      for (uint32_t t = 0; t < w; ++t) cent[c * w + t] = sums[c * w + t] / static_cast<float>(members[c]);
    }
  }
  return cent;
}

TEST(DiskAnnPq, Geometry) {
  struct Case {
    uint32_t d;
    uint64_t requested;
    uint32_t chunks, width, last;
  } cases[] = {{128, 64, 64, 2, 2}, {5, 2, 2, 2, 3}, {5, 9, 5, 1, 1}, {5, 0, 1, 5, 5}, {0, 3, 1, 0, 0}};
  for (const Case& c : cases) {
    const PqCodebook cb = pq_geometry(c.d, c.requested);
    EXPECT_EQ(cb.chunks, c.chunks) << c.d << " " << c.requested;
    EXPECT_EQ(cb.width, c.width) << c.d << " " << c.requested;
    EXPECT_EQ(cb.last_width, c.last) << c.d << " " << c.requested;
  }
}

TEST(DiskAnnPq, TrainingMatchesThePlainAlgorithm) {
  // Ties everywhere (few levels) and more points than centroids; one row shorter than d.
  for (int levels : {0, 3}) {
    auto rows = random_rows(7, 600, 7, levels);
    // One row is cut to 4 of 7 values to exercise the zero padding on both sides.
    rows[5].resize(4);
    const PqCodebook cb = PqCodebook::train(set_of(rows), 7, 3);
    ASSERT_EQ(cb.chunks, 3u);
    for (uint32_t j = 0; j < cb.chunks; ++j) {
      EXPECT_EQ(cb.centroids[j], reference_chunk(rows, cb.chunk_begin(j), cb.chunk_width(j)))
          << "chunk " << j << " levels " << levels;
      // 600 points exceed the 256-centroid cap, so every chunk is full.
      EXPECT_EQ(cb.counts[j], 256u);
    }
  }
}

TEST(DiskAnnPq, FewVectorsEncodeToThemselves) {
  const auto rows = random_rows(3, 40, 6);
  const PqCodebook cb = PqCodebook::train(set_of(rows), 6, 3);
  // 40 distinct points are fewer than 256, so each point is its own centroid. Encoding then picks
  // that exact centroid, and the decoded pair equals the row's two values in each width-2 chunk.
  for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(cb.counts[j], 40u);
  std::vector<uint8_t> code(3);
  for (const auto& r : rows) {
    cb.encode(r.data(), r.size(), code.data());
    for (uint32_t j = 0; j < 3; ++j) {
      const float* c = &cb.centroids[j][code[j] * 2];
      EXPECT_EQ(c[0], r[2 * j]);
      EXPECT_EQ(c[1], r[2 * j + 1]);
    }
  }
}

TEST(DiskAnnPq, DistanceTables) {
  const auto rows = random_rows(4, 10, 5);
  const PqCodebook cb = PqCodebook::train(set_of(rows), 5, 2);  // widths 2 and 3
  const std::vector<float> q = {0.5f, -1.0f, 2.0f};             // shorter than d: zero-padded
  const std::vector<float> padded = {0.5f, -1.0f, 2.0f, 0.0f, 0.0f};
  for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine}) {
    // The table holds 256 floats per chunk, indexed by chunk times 256 plus centroid. Entries past
    // the chunk's centroid count hold the float maximum so they never win.
    const std::vector<float> t = cb.adc_table(q.data(), q.size(), metric);
    for (uint32_t j = 0; j < 2; ++j) {
      const uint32_t w = cb.chunk_width(j);
      for (uint32_t c = 0; c < 256; ++c) {
        const float got = t[j * 256 + c];
        if (c >= cb.counts[j]) {
          EXPECT_EQ(got, std::numeric_limits<float>::max());
          continue;
        }
        float want = 0.0f;
        for (uint32_t i = 0; i < w; ++i) {
          const float x = padded[cb.chunk_begin(j) + i], y = cb.centroids[j][c * w + i];
          // L2 sums squared differences; IP and cosine both sum products, and the table stores the
          // negated sum, so a smaller entry is always better.
          want += metric == kMetricL2 ? (x - y) * (x - y) : x * y;
        }
        EXPECT_EQ(got, metric == kMetricL2 ? want : -want) << metric << " " << j << " " << c;
      }
    }
  }
}

TEST(DiskAnnFormat, NodeLayout) {
  // The expected numbers fit 100 floats of 4 bytes, a 4-byte neighbour count and 64 four-byte
  // neighbours: 400 + 4 + 256 = 660. Six nodes fit a 4096-byte sector, so node 7 sits at position
  // 1 of the second sector, 4096 + 660. With 1000 floats a node takes 4260 bytes, so it spans two
  // sectors and node 3 starts at 3 × 8192.
  const NodeLayout a = NodeLayout::of(100, 64), b = NodeLayout::of(1000, 64);
  EXPECT_EQ(a.node_size, 660u);
  EXPECT_EQ(a.nodes_per_sector, 6u);
  EXPECT_EQ(a.offset(7), 4096u + 660u);
  EXPECT_EQ(b.node_size, 4260u);
  EXPECT_EQ(b.nodes_per_sector, 1u);
  EXPECT_EQ(b.sectors_per_node, 2u);
  EXPECT_EQ(b.offset(3), 3u * 8192u);
  EXPECT_EQ(b.section_bytes(3), 3u * 8192u);
}

DiskAnnHeader sample_header(uint32_t chunks) {
  DiskAnnHeader h;
  // The dimension is at least the chunk count, so every chunk has a width of at least 1, and the
  // last chunk takes any remainder.
  h.metric = 2, h.dim = std::max<uint32_t>(chunks, 8), h.node_count = 3, h.max_degree = 4;
  h.pq_chunks = chunks, h.max_centroids = 3, h.chunk_width = h.dim / chunks;
  h.last_chunk_width = h.dim - (chunks - 1) * h.chunk_width;
  h.centroid_counts.assign(chunks, 3);
  h.ids_bytes = 77;
  return h;
}

TEST(DiskAnnFormat, HeaderRoundTripAndDamage) {
  const DiskAnnHeader h = sample_header(4);
  std::array<uint8_t, kHeaderBytes> b = h.to_bytes();
  std::optional<DiskAnnHeader> back = DiskAnnHeader::from_bytes(b.data(), b.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_bytes(), b);
  EXPECT_EQ(back->centroid_counts, h.centroid_counts);
  // A buffer one byte short of the fixed header size is refused.
  EXPECT_FALSE(DiskAnnHeader::from_bytes(b.data(), kHeaderBytes - 1).has_value());
  // Flips bit 0x20 in every seventh byte; each single change must be refused, whether by the CRC
  // or by a field check.
  for (size_t i = 0; i < kHeaderBytes; i += 7) {
    auto bad = b;
    bad[i] ^= 0x20;
    EXPECT_FALSE(DiskAnnHeader::from_bytes(bad.data(), bad.size()).has_value()) << i;
  }
  DiskAnnHeader v2 = h;
  // to_bytes computes the CRC over the changed version, so the header passes the CRC check.
  v2.version = 2;  // a new CRC makes it acceptable: the version is not checked
  const auto b2 = v2.to_bytes();
  ASSERT_TRUE(DiskAnnHeader::from_bytes(b2.data(), b2.size()).has_value());
  EXPECT_EQ(DiskAnnHeader::from_bytes(b2.data(), b2.size())->version, 2u);
}

TEST(DiskAnnFormat, ChunksBeyondTheHeaderRoomTakeTheLargestCount) {
  // With 1200 chunks the dimension is 1200 and each chunk has width 1. The per-chunk counts past
  // the header's room are read back as the largest stored count, here 3 for every chunk.
  const DiskAnnHeader h = sample_header(1200);
  const auto b = h.to_bytes();
  const std::optional<DiskAnnHeader> back = DiskAnnHeader::from_bytes(b.data(), b.size());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->centroid_counts.size(), 1200u);
  EXPECT_EQ(back->centroid_counts, std::vector<uint32_t>(1200, 3));
}

TEST(DiskAnnFormat, PivotsParseOnlyWhatFits) {
  const PqCodebook cb = PqCodebook::train(set_of(random_rows(5, 9, 5)), 5, 2);
  const std::vector<uint8_t> p = serialize_pivots(cb);
  // Nine centroids per chunk, and the chunk widths 2 and 3 add up to 5 floats, at 4 bytes each: 4
  // × 9 × 5 = 180 bytes.
  EXPECT_EQ(p.size(), 4u * 9 * 5);
  auto back = parse_pivots(p.data(), p.size(), 2, 2, 3, cb.counts);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cb.centroids);
  EXPECT_FALSE(parse_pivots(p.data(), p.size() - 1, 2, 2, 3, cb.counts).has_value());
  // A count list with a single entry does not match the two chunks and is refused.
  EXPECT_FALSE(parse_pivots(p.data(), p.size(), 2, 2, 3, {9}).has_value());
}

TEST(DiskAnnFormat, FileNamesStayInTheIndexDirectory) {
  // Dots, hyphens and underscores are kept. A slash, a space and each byte of a non-ASCII UTF-8
  // character are percent-encoded, so "../x" stays a single file name inside index/.
  const std::pair<const char*, const char*> cases[] = {
      {"v", "index/v.diskann"},
      {"emb.v-2_x", "index/emb.v-2_x.diskann"},
      {"../x", "index/..%2Fx.diskann"},
      {"a b/é", "index/a%20b%2F%C3%A9.diskann"},
  };
  for (const auto& [column, file] : cases) EXPECT_EQ(diskann_file_name(column), file);
  // An embedded NUL byte is encoded as %00, not treated as the end of the string.
  EXPECT_EQ(diskann_file_name(std::string_view("a\0b", 3)), "index/a%00b.diskann");
}

// A small file written straight from rows with a given graph.
struct SmallFile {
  TempDir dir;
  std::string path;
  std::vector<std::vector<float>> rows;
  std::vector<std::string> ids;
  std::vector<std::vector<uint32_t>> lists;
  PqCodebook cb;

  SmallFile(std::vector<std::vector<float>> r, std::vector<std::string> i, uint32_t metric,
            uint32_t max_degree = 4) : rows(std::move(r)), ids(std::move(i)) {
    path = dir.path + "/v.diskann";
    const uint32_t d = static_cast<uint32_t>(rows[0].size());
    const VectorSet set = set_of(rows);
    // Asks for half as many chunks as dimensions, at least one; 8 dimensions request 4 chunks.
    cb = PqCodebook::train(set, d, std::max<uint32_t>(1, d / 2));
    std::vector<uint8_t> codes(rows.size() * cb.chunks);
    for (size_t n = 0; n < rows.size(); ++n) cb.encode(rows[n].data(), d, &codes[n * cb.chunks]);
    lists.resize(rows.size());
    // Node n links to n + k² mod size for k from 1 up to the degree, capped at size − 1. With 300
    // nodes and degree 6, node 0 links to 1, 4, 9, 16, 25 and 36. With a single node the list
    // stays empty.
    for (size_t n = 0; n < rows.size(); ++n) {  // a ring with chords
      for (uint32_t k = 1; k <= std::min<size_t>(max_degree, rows.size() - 1); ++k) {
        lists[n].push_back(static_cast<uint32_t>((n + k * k) % rows.size()));
      }
    }
    DiskAnnContent content{d, metric, max_degree, 0, &cb, &codes, &lists, &set, &ids};
    const Status s = write_diskann_file(path, content);
    // EXPECT is used here instead of ASSERT, because a fatal assertion cannot return from a
    // constructor.
    EXPECT_TRUE(s.ok()) << s.error().message;
  }
  std::vector<uint8_t> bytes() const {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void put(const std::vector<uint8_t>& b) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

TEST(DiskAnnIndexFile, OneNodeSearchAndUtf8Ids) {
  for (uint32_t metric : {kMetricL2, kMetricIp}) {
    SmallFile f({{1.0f, 2.0f, 3.0f, 4.0f}}, {"naïve-日本"}, metric);
    // The writer leaves no .tmp file behind once it has finished.
    EXPECT_FALSE(stdfs::exists(f.dir.path + "/v.diskann.tmp"));
    auto index = DiskAnnIndex::open(f.path);
    ASSERT_TRUE(index.ok()) << index.error().message;
    EXPECT_EQ(index.value()->id(0), "naïve-日本");
    const float q[] = {1.0f, 2.0f, 3.0f, 4.0f};
    const auto r = index.value()->search_raw(q, 4, 1, 10, 2);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].first, 0u);
    // With IP the score is the negated dot product of the vector with itself: −(1 + 4 + 9 + 16) =
    // −30. With L2 the node's distance to itself is 0.
    EXPECT_EQ(r.hits[0].second, metric == kMetricL2 ? 0.0f : -30.0f);
  }
}

TEST(DiskAnnIndexFile, SearchCoveringEveryNodeIsExact) {
  const auto rows = random_rows(11, 300, 8);
  std::vector<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) ids.push_back("n" + std::to_string(i));
  SmallFile f(rows, ids, kMetricL2, 6);
  auto index = DiskAnnIndex::open(f.path);
  ASSERT_TRUE(index.ok());
  const std::vector<float>& q = rows[17];
  // Huge k and list_size saturate at the node count.
  const auto r = index.value()->search_raw(q.data(), q.size(), UINT64_MAX / 2, UINT32_MAX, 2);
  ASSERT_EQ(r.hits.size(), rows.size());
  EXPECT_EQ(r.visited, rows.size());
  for (size_t i = 1; i < r.hits.size(); ++i) EXPECT_LE(r.hits[i - 1].second, r.hits[i].second);
  EXPECT_EQ(r.hits[0].first, 17u);
  for (const auto& [node, dist] : r.hits) {
    // L2 hits carry the square root of the squared distance, and they are sorted with the best
    // first.
    EXPECT_EQ(dist, std::sqrt(simd::l2sq(rows[node].data(), q.data(), 8)));
  }
}

TEST(DiskAnnIndexFile, PreparedSeedsDropRepeatsStrayNodesAndTheEntryPoint) {
  const auto rows = random_rows(12, 200, 8);
  SmallFile f(rows, std::vector<std::string>(rows.size(), "x"), kMetricL2, 4);
  auto index = DiskAnnIndex::open(f.path);
  ASSERT_TRUE(index.ok());
  const DiskAnnIndex& ix = *index.value();
  const uint32_t entry = ix.header().entry_point, a = (entry + 50) % 200, b = (entry + 120) % 200;
  // This list holds a repeat of a, the entry point, 200 (equal to the node count, so out of
  // range), the all-ones value, and a repeat of b.
  const std::vector<uint32_t> messy = {a, entry, 200, a, b, 0xFFFFFFFFu, b};
  const DiskAnnIndex::Seeds seeds = ix.prepare_seeds(messy);
  // Only a and b remain, in order of first appearance, each with its PQ code.
  EXPECT_EQ(seeds.nodes, (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(seeds.codes.size(), 2u * ix.codebook().chunks);
  // A short list and a small k, so the seeds change where the search goes.
  for (const auto& q : {rows[a], rows[b], rows[7]}) {
    // The three forms of the seeds (raw, already clean, and prepared) must give identical hits.
    const auto raw = ix.search_raw(q.data(), q.size(), 3, 4, 1, messy);
    const auto clean = ix.search_raw(q.data(), q.size(), 3, 4, 1, std::vector<uint32_t>{a, b});
    const auto prepared = ix.search_raw(q.data(), q.size(), 3, 4, 1, seeds);
    EXPECT_EQ(raw.hits, clean.hits);
    EXPECT_EQ(prepared.hits, clean.hits);
    EXPECT_EQ(prepared.visited, clean.visited);
  }
}

// Rewrites one header field and fixes the CRC.
void patch_header(std::vector<uint8_t>* b, size_t offset, uint64_t value, size_t width) {
  // Writes the value little-endian, then recomputes the zlib CRC over every byte before kCrcOffset
  // and stores it little-endian. This gets each damaged field past the CRC check, so it is the
  // field check that must refuse it.
  for (size_t i = 0; i < width; ++i) (*b)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  const uint32_t crc = static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), b->data(), kCrcOffset));
  for (size_t i = 0; i < 4; ++i) (*b)[kCrcOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
}

TEST(DiskAnnIndexFile, DamagedFilesAreRefused) {
  SmallFile f(random_rows(12, 20, 8), std::vector<std::string>(20, "x"), kMetricL2);
  const std::vector<uint8_t> good = f.bytes();
  const std::string quoted = "\"" + f.path + "\"";
  const std::string bad_header = "diskann bad header in " + quoted;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
    std::string message;
  };
  // Header fields are named by each case and patched at their byte offsets. Damage to the header,
  // the sections or the ids yields the bad-header message, while damage to the pivot section
  // yields its own message.
  const Case cases[] = {
      {"empty", [](auto* b) { b->clear(); }, bad_header},
      {"header cut", [](auto* b) { b->resize(4000); }, bad_header},
      {"flipped CRC byte", [](auto* b) { (*b)[kCrcOffset] ^= 1; }, bad_header},
      {"ids cut", [](auto* b) { b->resize(b->size() - 3); }, bad_header},
      {"nodes cut", [&](auto* b) { b->resize(good.size() - 200); }, bad_header},
      {"node_size", [](auto* b) { patch_header(b, 32, 9999, 4); }, bad_header},
      {"nodes_per_sector 0", [](auto* b) { patch_header(b, 36, 0, 4); }, bad_header},
      {"node count", [](auto* b) { patch_header(b, 20, 0xFFFFFFFF, 4); }, bad_header},
      {"entry point", [](auto* b) { patch_header(b, 44, 20, 4); }, bad_header},
      {"centroid count 300", [](auto* b) { patch_header(b, kCountsOffset, 300, 4); }, bad_header},
      {"chunk width", [](auto* b) { patch_header(b, 126, 3, 4); }, bad_header},
      {"chunk count", [](auto* b) { patch_header(b, 48, 0, 4); }, bad_header},
      {"code section offset", [](auto* b) { patch_header(b, 78, UINT64_MAX - 5, 8); }, bad_header},
      {"id section length", [](auto* b) { patch_header(b, 118, UINT64_MAX, 8); }, bad_header},
      {"pivots past the end", [](auto* b) { patch_header(b, 70, UINT64_MAX - 10, 8); },
       "diskann pivot section out of range"},
      {"pivots too short", [](auto* b) { patch_header(b, 70, 8, 8); }, "diskann pivot parse failed"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(&b);
    // Every case starts again from an unchanged copy of the file, so each one tests a single kind
    // of damage.
    f.put(b);
    auto r = DiskAnnIndex::open(f.path);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  stdfs::remove(f.path);
  // A missing file is reported with the quoted path, followed by ": " and the system's reason.
  EXPECT_EQ(DiskAnnIndex::open(f.path).error().message.rfind("diskann open " + quoted + ": ", 0), 0u);
}

TEST(DiskAnnIndexFile, WildNeighbourEntriesAreIgnored) {
  const auto rows = random_rows(13, 30, 8);
  SmallFile f(rows, std::vector<std::string>(30, "x"), kMetricL2, 4);
  std::vector<uint8_t> b = f.bytes();
  auto h = DiskAnnHeader::from_bytes(b.data(), b.size());
  const NodeLayout l = NodeLayout::of(8, 4);
  // Layout of(8, 4): the 8 floats take 32 bytes, so the neighbour count follows at byte 32 and the
  // first neighbour at byte 36.
  const size_t rec0 = h->nodes_offset + l.offset(0) + 32, rec1 = h->nodes_offset + l.offset(1) + 32;
  const uint32_t big = 4000000000u, far = 1000000u;
  std::memcpy(&b[rec0], &big, 4);      // count far above R: read as R
  std::memcpy(&b[rec1 + 4], &far, 4);  // a neighbour past the node count: skipped
  f.put(b);
  auto index = DiskAnnIndex::open(f.path);
  ASSERT_TRUE(index.ok());
  const auto r = index.value()->search_raw(rows[3].data(), 8, 30, 30, 1);
  // Despite both changes the search still returns all 30 nodes.
  EXPECT_EQ(r.hits.size(), 30u);
}

// A collection directory with column v built as a DiskANN file.
struct Built {
  TempDir dir;
  Collection c;
  Json param;
  Built(std::vector<Doc> docs, Json p) : c(collection_of(docs)), param(std::move(p)) {}
  // On success the build adds the file name and entry points to param, which serve reads back.
  Status build() { return build_diskann_metadata(dir.path, c, "v", &param); }
  std::shared_ptr<const DiskAnnServing> serve() {
    const Json* file = param.find("file");
    auto index = DiskAnnIndex::open(dir.path + "/" + file->as_string());
    EXPECT_TRUE(index.ok());
    std::vector<uint32_t> seeds;
    for (const Json& e : param.find("entry_points")->as_array()) seeds.push_back(static_cast<uint32_t>(e.as_unsigned()));
    // The entry points recorded by the build become the seeds of each query.
    return std::make_shared<const DiskAnnServing>(index.value(), c.diskann_files_written, std::move(seeds));
  }
};

Json obj(const char* text) {
  Result<Json> j = parse_json(text);
  // A parse failure is reported here, before value() is called.
  EXPECT_TRUE(j.ok()) << text;
  return std::move(j).value();
}

TEST(DiskAnnBuild, RecordsTheFileInTheParameters) {
  Built b({vec_doc("a", std::vector<float>{1, 0, 0, 0}), vec_doc("b", std::vector<float>{0, 1, 0, 0}),
           vec_doc("c", std::vector<float>{0, 0, 1, 0})},
          obj(R"({"type": 5, "graph": {}})"));
  ASSERT_TRUE(b.build().ok());
  EXPECT_EQ(*b.param.find("file"), Json("index/v.diskann"));
  // For 4-dimensional vectors the build records 2 PQ chunks and a count of 3 documents.
  EXPECT_EQ(*b.param.find("pq_chunk_num"), Json(uint64_t{2}));
  EXPECT_EQ(*b.param.find("doc_count"), Json(uint64_t{3}));
  EXPECT_NE(b.param.find("entry_point"), nullptr);
  // The build drops the graph key it was given.
  EXPECT_EQ(b.param.find("graph"), nullptr);
  EXPECT_TRUE(stdfs::exists(b.dir.path + "/index/v.diskann"));
}

TEST(DiskAnnBuild, RefusalsChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": 5, "metric_type": 7})", "invalid argument: unsupported MetricType value: 7"},
      {R"({"type": 5, "max_degree": 0})", "vamana max_degree must be > 0"},
      {R"({"type": 5, "max_degree": 4294967296})", "max_degree 4294967296 is too large"},
      {R"({"type": 5, "max_degree": 1073741823})", "max_degree 1073741823 is too large"},
  };
  for (const auto& [text, message] : cases) {
    Built b({vec_doc("a", std::vector<float>{1, 2})}, obj(text));
    const Status s = b.build();
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(s.error().message.rfind(message, 0), 0u) << s.error().message;
    // A refused build leaves the parameters exactly as given and creates no index directory.
    EXPECT_EQ(b.param, obj(text));
    EXPECT_FALSE(stdfs::exists(b.dir.path + "/index"));
  }
  // No plain dense vector: nothing built, nothing recorded.
  Built none({vec_doc("a", SparseVector{{"k", 1.0}}), vec_doc("b", std::nullopt)}, obj(R"({"type": 5})"));
  ASSERT_TRUE(none.build().ok());
  EXPECT_EQ(none.param, obj(R"({"type": 5})"));
  EXPECT_FALSE(stdfs::exists(none.dir.path + "/index"));
}

// Results with equal scores in id order: the route ranks ties by search order, not storage order.
std::vector<std::pair<std::string, double>> tie_sorted(std::vector<std::pair<std::string, double>> r) {
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
    // Higher scores come first, and equal scores are ordered by id, so that two routes with
    // different tie orders compare equal.
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  });
  return r;
}

// Awkward documents (duplicates, gaps, sparse and quantized entries) whose plain vectors are
// Gaussian, so the graph is connected and a large enough search reaches every node. Ids are
// distinct: a repeated id stands for its first document on this route.
std::vector<Doc> connected_docs(uint32_t seed, size_t n, uint32_t dim) {
  DocMix mix;
  mix.quantized = true;
  mix.repeated_ids = false;
  std::vector<Doc> docs = clustered_docs(seed, n, dim, mix);
  const auto rows = random_rows(seed, n, dim);
  for (size_t i = 0; i < n; ++i) {
    auto it = docs[i].vectors.find("v");
    // Every dense "v" except those at i % 23 == 7 is replaced by a Gaussian row; the kept ones
    // remain as awkward cases.
    if (it != docs[i].vectors.end() && std::holds_alternative<DenseVector>(it->second) && i % 23 != 7) {
      it->second = rows[i];
    }
  }
  return docs;
}

// Exact values of the route: minus the dot product or the squared distance over the common
// length, best first, earlier candidates first on ties.
std::vector<std::pair<std::string, double>> brute_force(const Collection& c, const std::vector<float>& q,
                                                        uint32_t metric, size_t topk) {
  std::vector<std::pair<double, size_t>> all;
  for (size_t pos = 0; pos < c.store().size(); ++pos) {
    size_t len = 0;
    // Documents without a plain dense "v" (sparse, quantized or missing) are skipped, as on the
    // route under test.
    const float* v = c.store().plain_dense(pos, c.store().column_index("v"), &len);
    if (v == nullptr) continue;
    // Only the common length is compared, so a vector longer or shorter than the query is not
    // refused.
    const size_t n = std::min(len, q.size());
    const float value = metric == kMetricL2 ? simd::l2sq(v, q.data(), n) : -simd::dot(v, q.data(), n);
    // The score is the negated squared distance, or the dot product, so a higher score is always
    // better.
    all.emplace_back(-static_cast<double>(value), pos);
  }
  // The stable sort keeps earlier storage positions first among equal scores.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::pair<std::string, double>> out;
  StringSet seen;
  for (const auto& [score, pos] : all) {
    if (out.size() == topk) break;
    // A repeated id keeps only its best-scoring, earliest document.
    if (!seen.insert(c.store().doc(pos).id).second) continue;
    out.emplace_back(c.store().doc(pos).id, score);
  }
  return tie_sorted(std::move(out));
}

// Reports the first place two rankings differ.
void expect_same_ranking(const std::vector<std::pair<std::string, double>>& got,
                         const std::vector<std::pair<std::string, double>>& want, const std::string& when) {
  EXPECT_EQ(got.size(), want.size()) << when;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    // Only the first differing rank is reported, to keep the failure output short.
    if (got[i] == want[i]) continue;
    ADD_FAILURE() << when << ": rank " << i << " got " << got[i].first << " " << got[i].second << ", want "
                  << want[i].first << " " << want[i].second;
    return;
  }
}

std::vector<std::pair<std::string, double>> ids_scores(const std::vector<Doc>& docs) {
  std::vector<std::pair<std::string, double>> out;
  // This assumes the route sets a score on every document it returns.
  for (const Doc& d : docs) out.emplace_back(d.id, *d.score);
  return tie_sorted(std::move(out));
}

TEST(DiskAnnQuery, CoveringEveryNodeEqualsExactSearchAfterWrites) {
  const uint32_t seed = 21;
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (uint32_t metric : {kMetricL2, kMetricIp}) {
    std::vector<Doc> docs = connected_docs(seed, 400, 12);
    Built b(docs, obj(metric == kMetricL2 ? R"({"type": 5, "metric_type": 1, "max_degree": 16})"
                                          : R"({"type": 5, "metric_type": 2, "max_degree": 16})"));
    ASSERT_TRUE(b.build().ok());
    auto serving = b.serve();
    Query q;
    q.field_name = "v";
    std::vector<float> qv(12);
    for (size_t i = 0; i < qv.size(); ++i) qv[i] = 0.3f * static_cast<float>(i) - 1.5f;
    q.vector = std::vector<double>(qv.begin(), qv.end());
    // 4 x topk candidates cover every node, so the ranking is exact.
    auto check = [&](const char* when) {
      // topk 120 with a list size of 100000; 4 × 120 = 480 candidates exceed the 400 documents.
      const auto got = ids_scores(serving->query(b.c, q, 120, 100000, {}));
      expect_same_ranking(got, brute_force(b.c, qv, metric, 120), when + std::string(" metric ") + std::to_string(metric));
    };
    check("as built");
    // Writes after the build: a new document, an upsert that moves a node, a deletion.
    std::vector<float> near = qv;
    near[0] += 0.01f;
    b.c.insert({vec_doc("late", near)});
    check("after insert");
    // The upsert moves docs[5] onto the query itself, so it must now rank first with the best
    // possible score.
    b.c.upsert({vec_doc(docs[5].id, qv)});
    check("after upsert");
    // Deleting both documents must remove them from the results, even though the file on disk
    // still holds docs[5].
    b.c.delete_ids({docs[5].id, "late"});
    check("after delete");
  }
}

TEST(DiskAnnQuery, SeedsReachClustersTheGraphDoesNotJoin) {
  // Twelve clusters far apart: each node's nearest candidates lie in its own cluster, so the
  // graph falls apart by cluster and only the spread entry nodes reach every part.
  DocMix mix;
  mix.duplicates = mix.repeated_ids = mix.gaps = false;
  const std::vector<Doc> docs = clustered_docs(8, 600, 8, mix);
  // A list size of 10 keeps each search close to its seeds, so reaching every cluster depends on
  // the entry points.
  Built b(docs, obj(R"({"type": 5, "metric_type": 1, "max_degree": 8, "list_size": 10})"));
  ASSERT_TRUE(b.build().ok());
  EXPECT_GE(b.param.find("entry_points")->as_array().size(), 12u);
  // The first entry point is the single entry point, and at least one is recorded per cluster.
  EXPECT_EQ(b.param.find("entry_points")->as_array()[0], *b.param.find("entry_point"));
  auto serving = b.serve();
  for (size_t i = 0; i < docs.size(); i += 7) {
    Query q;
    q.field_name = "v";
    const DenseVector& v = std::get<DenseVector>(docs[i].vectors.at("v"));
    q.vector = std::vector<double>(v.begin(), v.end());
    const std::vector<Doc> got = serving->query(b.c, q, 1, 40, {});
    ASSERT_EQ(got.size(), 1u);
    // Every query is a document's own vector, so a score of 0.0 shows that the search found that
    // document, or an exact copy of it.
    EXPECT_EQ(*got[0].score, 0.0) << docs[i].id;
  }
}

TEST(DiskAnnQuery, FilterAndTopk) {
  Built b(connected_docs(5, 200, 8), obj(R"({"type": 5, "metric_type": 1})"));
  ASSERT_TRUE(b.build().ok());
  auto serving = b.serve();
  Query q;
  q.field_name = "v";
  q.vector = std::vector<double>(8, 0.0);
  q.filter_expr = "cat = 'x'";
  const std::vector<Doc> got = serving->query(b.c, q, 5, 1000, {});
  ASSERT_EQ(got.size(), 5u);
  // Every hit must pass the filter on the category field.
  for (const Doc& d : got) EXPECT_EQ(b.c.get(d.id)->fields.at("cat"), Json("x"));
  // An unparsable filter is dropped on this route, so five results are still returned.
  q.filter_expr = "cat = = 'x'";  // unparsable: no filter on this route
  EXPECT_EQ(serving->query(b.c, q, 5, 1000, {}).size(), 5u);
  EXPECT_TRUE(serving->query(b.c, q, 0, 1000, {}).empty());
  const std::vector<float> zero(8, 0.0f);
  // The filter is still unparsable here, so the ranking over every document is compared with the
  // brute-force ranking over all plain vectors, and topk and the list size are capped by the
  // document count.
  expect_same_ranking(ids_scores(serving->query(b.c, q, UINT64_MAX, UINT32_MAX, {})),
                      brute_force(b.c, zero, kMetricL2, SIZE_MAX), "every document");
}

}  // namespace
}  // namespace nimb::diskann
