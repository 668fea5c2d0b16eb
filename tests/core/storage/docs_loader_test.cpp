// Loading snapshot documents in ranges: the parallel load equals the sequential one, segments
// follow each other, and a bad range anywhere fails the whole load with a fixed message.
#include "storage/docs_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "storage/persistence.h"
#include "model/json_writer.h"
#include "test_util.h"

namespace nimb {
namespace {

using testing::make_doc;
using testing::TempDir;

// Documents whose string fields hold the characters the range scanner must step over.
std::vector<Doc> sample_docs(int n, int first = 0) {
  // Ids run d{first}..d{first+n-1}; each "s" field holds a comma, quote, closing and opening
  // brackets and braces and a backslash, all of which the range scanner must treat as string
  // content rather than structure.
  std::vector<Doc> docs;
  for (int i = first; i < first + n; ++i) {
    Doc d = make_doc("d" + std::to_string(i), Json(int64_t{i}), {float(i), 0.5f});
    d.fields["s"] = Json(std::string("a,\"]}[{\\ ") + std::to_string(i));
    docs.push_back(std::move(d));
  }
  return docs;
}

// Pretty-printed array, the same writer the snapshot uses.
std::string docs_text(const std::vector<Doc>& docs) {
  std::string out;
  JsonWriter w(&out, true);
  write_docs(w, docs);
  return out;
}

// Truncates and replaces any existing file.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What a load delivered: the documents and the number of chunks they came in.
struct Loaded {
  // The status of load_docs_into; docs holds whatever chunks arrived before a failure too.
  Status status = Status::OK();
  std::vector<Doc> docs;
  size_t chunks = 0;
};

// Concatenates chunks in the order the callback receives them and counts one chunk per call.
Loaded load(const std::string& dir, DocsLoadOptions options) {
  Loaded out;
  out.status = load_docs_into(
      dir,
      [&](std::vector<Doc>&& chunk) {
        ++out.chunks;
        for (Doc& d : chunk) out.docs.push_back(std::move(d));
      },
      options);
  return out;
}

// A range of 2^40 bytes exceeds any test file, so the whole array is one range delivered as one
// chunk.
const DocsLoadOptions kSequential{uint64_t{1} << 40, 1, std::nullopt, DocsLoadOptions::OnDemand::kWhenFaster, nullptr};
// A one-byte range ends at the next document boundary, so each document arrives as its own chunk.
const DocsLoadOptions kOneDocPerRange{1, 4, std::nullopt, DocsLoadOptions::OnDemand::kWhenFaster, nullptr};

TEST(DocsLoader, ParallelLoadEqualsSequential) {
  TempDir dir;
  std::vector<Doc> docs = sample_docs(300);
  write(dir.file("docs.json"), docs_text(docs));
  Loaded sequential = load(dir.path(), kSequential);
  Loaded parallel = load(dir.path(), kOneDocPerRange);
  ASSERT_TRUE(sequential.status.ok()) << sequential.status.error().message;
  ASSERT_TRUE(parallel.status.ok()) << parallel.status.error().message;
  EXPECT_EQ(sequential.chunks, 1u);
  // 300 documents in one-document ranges give 300 chunks.
  EXPECT_EQ(parallel.chunks, docs.size());
  EXPECT_EQ(sequential.docs, docs);
  EXPECT_EQ(parallel.docs, docs);
  // The default options must give the same documents.
  auto all = load_docs(dir.path());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, docs);
}

TEST(DocsLoader, SegmentsAreConcatenatedInOrder) {
  TempDir dir;
  std::vector<Doc> expected;
  for (int k = 0; k < 3; ++k) {
    // Segment 1 is empty; segments 0 and 2 hold d0..d39 and d200..d239.
    std::vector<Doc> part = sample_docs(k == 1 ? 0 : 40, 100 * k);
    write(dir.file("docs-" + std::to_string(k) + ".json"), docs_text(part));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  // With segment files present, docs.json is ignored.
  write(dir.file("docs.json"), docs_text(sample_docs(5, 999)));  // shadowed by the segments
  // Each iteration copies the options, so on_remaining is set on the copy only.
  for (DocsLoadOptions options : {kSequential, kOneDocPerRange}) {
    // Each file tells, once, how many of its documents are still to come, which is what
    // arrives after that.
    std::vector<std::pair<uint64_t, size_t>> told;  // (remaining, documents loaded by then)
    size_t loaded_so_far = 0;
    // Records the remaining count with the number of documents delivered at that moment.
    options.on_remaining = [&](uint64_t remaining) { told.emplace_back(remaining, loaded_so_far); };
    Loaded loaded;
    loaded.status = load_docs_into(dir.path(), [&](std::vector<Doc>&& chunk) {
      loaded_so_far += chunk.size();
      for (Doc& d : chunk) loaded.docs.push_back(std::move(d));
    }, options);
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().message;
    EXPECT_EQ(loaded.docs, expected);
    // At most three reports, since the empty segment sends none.
    ASSERT_LE(told.size(), 3u);  // an empty file has no chunk to come
    size_t file_end = 0;
    for (const auto& [remaining, before] : told) {
      // A report made before 40 documents belongs to segment 0, which ends at 40; any later one to
      // segment 2, which ends at 80. Example: segment 2 reports 40 remaining when 40 are loaded,
      // and 40 + 40 = 80.
      const size_t file = before < 40 ? 0 : 2;
      file_end = file == 0 ? 40 : 80;
      EXPECT_EQ(before + remaining, file_end) << "told at " << before;
    }
  }
}

// A document text with one fault; the other documents around it are fine.
struct FaultCase {
  std::string name;
  std::string bad_doc;
  // When set, the error message must equal the fixed prefix plus this text exactly.
  std::string message_suffix;  // empty: simdjson's own message
};

TEST(DocsLoader, OneBadRangeFailsTheWholeLoad) {
  const std::vector<FaultCase> faults = {
      {"missing field", R"({"id": "bad", "fields": {}})", "missing field `vectors`"},
      {"wrong type", R"({"id": 7, "vectors": {}, "fields": {}})",
       "invalid type: integer, expected a string for id"},
      {"bad token", R"({"id": "bad", "vectors": {}, "fields": {"x": tru}})", ""},
      {"two values in one element", R"({"id": "a", "vectors": {}, "fields": {}} 5)", ""},
      // Found by the scan, which runs beside the parsing: the ranges before it still arrive.
      {"empty element", "", ""},
  };
  // The fault sits at element 150 of 200; the last element "{}" is a second, different fault.
  constexpr int kBadAt = 150, kDocs = 200;
  for (const FaultCase& fault : faults) {
    SCOPED_TRACE(fault.name);
    TempDir dir;
    std::vector<Doc> docs = sample_docs(kDocs);
    std::string text = "[";
    for (int i = 0; i < kDocs; ++i) {
      if (i > 0) text += ",\n";
      // A second, different fault later must not decide the message.
      text += i == kBadAt ? fault.bad_doc : i == kDocs - 1 ? "{}" : doc_to_json(docs[i], false);
    }
    write(dir.file("docs.json"), text + "]");
    for (DocsLoadOptions options : {kSequential, kOneDocPerRange}) {
      Loaded loaded = load(dir.path(), options);
      ASSERT_FALSE(loaded.status.ok());
      const NimbError& e = loaded.status.error();
      EXPECT_EQ(e.kind, ErrorKind::kInternal);
      EXPECT_TRUE(e.message.starts_with("parse docs.json failed: ")) << e.message;
      if (!fault.message_suffix.empty()) {
        EXPECT_EQ(e.message, "parse docs.json failed: " + fault.message_suffix);
      }
      // Ranges before the bad one arrive; nothing after it does. A fault in the structure ends
      // the last range the scan completed before it, so at most those arrive.
      size_t expected_prefix = options.range_bytes == 1 ? kBadAt : 0;
      // An empty element is found by the scan, which may stop short of the fault, so only an upper
      // bound holds.
      if (fault.bad_doc.empty()) {
        ASSERT_LE(loaded.docs.size(), expected_prefix);
      } else {
        ASSERT_EQ(loaded.docs.size(), expected_prefix);
      }
      // Whatever arrived must be the original leading documents, in order.
      EXPECT_TRUE(std::equal(loaded.docs.begin(), loaded.docs.end(), docs.begin()));
    }
  }
}

TEST(DocsLoader, FailuresNameTheFileAndStep) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    ErrorKind kind;
    std::string message_prefix;
  };
  // Three documents as a pretty array, used as a valid file.
  const std::string good = docs_text(sample_docs(3));
  // substr(1, size - 2) drops the text's first and last characters, and the text is rebuilt as "["
  // + inner + ",,{}]", so two commas leave an empty element. "[{}" ends at byte 3, its length.
  const std::vector<Case> cases = {
      {"no snapshot", {}, ErrorKind::kNotFound, "read docs.json failed: No such file"},
      {"empty file", {{"docs.json", ""}}, ErrorKind::kInternal,
       "parse docs.json failed: expected a JSON array at byte 0"},
      {"empty element", {{"docs.json", "[" + good.substr(1, good.size() - 2) + ",,{}]"}},
       ErrorKind::kInternal, "parse docs.json failed: empty element at byte "},
      {"bad second segment", {{"docs-0.json", good}, {"docs-1.json", "[{}"}},
       ErrorKind::kInternal, "parse docs-1.json failed: unterminated array at byte 3"},
      {"unreadable segment", {{"docs-0.json", good}, {"docs-1.json/", ""}}, ErrorKind::kInternal,
       "read segment docs file failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : c.files) {
      // A trailing slash in a case's name asks for a directory rather than a file.
      if (name.ends_with('/')) {
        std::filesystem::create_directory(dir.file(name));  // exists, but cannot be read
      } else {
        write(dir.file(name), text);
      }
    }
    // Every case uses one-document ranges.
    Loaded loaded = load(dir.path(), kOneDocPerRange);
    ASSERT_FALSE(loaded.status.ok());
    EXPECT_EQ(loaded.status.error().kind, c.kind);
    EXPECT_TRUE(loaded.status.error().message.starts_with(c.message_prefix))
        << loaded.status.error().message;
  }
}

// Ranges are read in one On-Demand pass, and whatever that pass does not take is read by the
// DOM as before: for every element, odd or damaged, both must give the same documents or the
// same error.
TEST(DocsLoader, OnDemandPassEqualsTheDom) {
  // Elements covering unusual keys and order, escaped keys, integers beyond double precision,
  // duplicates, float overflow, deep nesting, malformed tokens, bad UTF-8 and non-object values;
  // each must load the same way through both paths, or fail the same way.
  const std::vector<std::string> elements = {
      R"({"id": "plain", "score": null, "vectors": {"v": [1.5, -0.0, 3e-45, 1e-320]}, "fields": {"n": 1}})",
      R"({"fields": {}, "vectors": {}, "id": "keys in another order", "score": 2})",
      R"({"id": "ints", "score": 18446744073709551615, "vectors": {"v": [9007199254740993, -5, 0]}, "fields": {"u": 18446744073709551615, "s": -9223372036854775808, "f": -0.0, "e": 1E+2}})",
      R"({"\u0069d": "escaped key", "vectors": {"v\u00e9": [1]}, "fields": {"t\"x": "a\u0000b\n\u00e9\ud83d\ude00"}})",
      R"({"id": "nested", "vectors": {}, "fields": {"a": [1, [2, {"b": null, "c": [true, false]}]], "o": {}}})",
      R"({"id": "empty vector", "vectors": {"v": []}, "fields": {}})",
      R"({"id": "unknown key", "extra": [1, {"x": 2}], "vectors": {}, "fields": {}})",
      R"({"id": "int8", "vectors": {"q": {"codes": [1, -2, 127], "scale": 0.5}}, "fields": {}})",
      R"({"id": "sparse", "vectors": {"s": {"indices": [1, 7], "values": [0.5, 2]}}, "fields": {}})",
      R"({"id": "dup field", "vectors": {}, "fields": {"a": 1, "a": 2}})",
      R"({"id": "dup vector", "vectors": {"v": [1], "v": [2]}, "fields": {}})",
      R"({"id": "dup id", "id": "again", "vectors": {}, "fields": {}})",
      R"({"id": "dup nested", "vectors": {}, "fields": {"o": {"k": 1, "k": 2}}})",
      R"({"id": "float overflow", "vectors": {"v": [1e39]}, "fields": {}})",
      R"({"id": "just below overflow", "vectors": {"v": [3.4028235677973366e38]}, "fields": {}})",
      R"({"id": "huge number", "vectors": {}, "fields": {"x": 1e400}})",
      R"({"id": "big integer", "vectors": {}, "fields": {"x": 123456789012345678901234567890}})",
      R"({"id": "string vector element", "vectors": {"v": [1, "2"]}, "fields": {}})",
      R"({"id": "score string", "score": "1", "vectors": {}, "fields": {}})",
      R"({"id": 5, "vectors": {}, "fields": {}})",
      R"({"id": "vectors not a map", "vectors": [], "fields": {}})",
      R"({"id": "bad literal", "vectors": {}, "fields": {"x": tru}})",
      R"({"id": "bad number", "vectors": {"v": [01]}, "fields": {}})",
      R"({"id": "bad number 2", "vectors": {"v": [1.]}, "fields": {}})",
      R"({"id": "number then junk", "vectors": {"v": [1x]}, "fields": {}})",
      R"({"id": "bad escape \q", "vectors": {}, "fields": {}})",
      "{\"id\": \"raw control \t\", \"vectors\": {}, \"fields\": {}}",
      "{\"id\": \"bad utf8 \xff\", \"vectors\": {}, \"fields\": {}}",
      R"({"id": "missing comma" "vectors": {}, "fields": {}})",
      R"({"id": "two values", "vectors": {}, "fields": {}} 5)",
      R"({"id": "deep", "vectors": {}, "fields": {"x": )" + std::string(300, '[') +
          std::string(300, ']') + "}}",
      R"(["not an object"])",
      R"(null)",
  };
  // Seeded random documents around each element, so ranges hold ordinary ones too.
  const uint32_t seed = 20261214;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Range of the raw values; dividing by 1..1000 below spreads their magnitudes.
  std::uniform_real_distribution<float> value(-1e6f, 1e6f);
  auto random_doc = [&](int i) {
    Doc d;
    d.id = "r" + std::to_string(i);
    if (rng() % 2) d.score = double(value(rng));
    DenseVector v(1 + rng() % 8);
    for (float& x : v) x = value(rng) / float(1 + rng() % 1000);
    d.vectors["v"] = std::move(v);
    // rng() is 0..2^32-1, so subtracting 2^31 gives -2^31..2^31-1.
    d.fields["i"] = Json(int64_t(rng()) - int64_t(1u << 31));
    // Holds delimiters the range scanner must step over.
    d.fields["s"] = Json("t,\"]}" + std::to_string(rng()));
    d.fields["b"] = Json(rng() % 2 == 0);
    // An array mixing an integer, a string and null.
    d.fields["a"] = Json(Json::Array{Json(1), Json("x"), Json()});
    return d;
  };
  for (const std::string& element : elements) {
    SCOPED_TRACE(element.substr(0, 60));
    TempDir dir;
    std::string text = "[\n";
    // The tested element is placed after the third random document, so three documents come before
    // it and four after.
    for (int i = 0; i < 6; ++i) {
      text += doc_to_json(random_doc(i), true) + ",\n";
      if (i == 2) text += element + ",\n";
    }
    // The last document has no trailing comma before the closing bracket.
    text += doc_to_json(random_doc(6), false) + "\n]";
    write(dir.file("docs.json"), text);
    for (DocsLoadOptions options : {kSequential, kOneDocPerRange}) {
      // kNever forces the DOM path, kAlways the single On-Demand pass; both keep the caller's
      // range size.
      DocsLoadOptions dom = options, one_pass = options;
      dom.on_demand = DocsLoadOptions::OnDemand::kNever;
      one_pass.on_demand = DocsLoadOptions::OnDemand::kAlways;
      Loaded fast = load(dir.path(), one_pass);
      Loaded reference = load(dir.path(), dom);
      // Both must succeed or both fail; the failing side's message is printed.
      ASSERT_EQ(fast.status.ok(), reference.status.ok())
          << (fast.status.ok() ? reference.status : fast.status).error().message;
      if (!fast.status.ok()) {
        EXPECT_EQ(fast.status.error().message, reference.status.error().message);
      }
      // Even on failure, the documents delivered before the error must match.
      EXPECT_EQ(fast.docs, reference.docs);
    }
  }
}

}  // namespace
}  // namespace nimb
