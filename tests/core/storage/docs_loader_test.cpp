// Loading snapshot documents in ranges: the parallel load equals the sequential one, segments
// follow each other, and a bad range anywhere fails the whole load with a fixed message.
#include "storage/docs_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "storage/persistence.h"
#include "model/json_writer.h"
#include "test_util.h"

namespace nimb {
namespace {

using testing::make_doc;
using testing::TempDir;

// Documents whose string fields hold the characters the range scanner must step over.
std::vector<Doc> sample_docs(int n, int first = 0) {
  std::vector<Doc> docs;
  for (int i = first; i < first + n; ++i) {
    Doc d = make_doc("d" + std::to_string(i), Json(int64_t{i}), {float(i), 0.5f});
    d.fields["s"] = Json(std::string("a,\"]}[{\\ ") + std::to_string(i));
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string docs_text(const std::vector<Doc>& docs) {
  std::string out;
  JsonWriter w(&out, true);
  write_docs(w, docs);
  return out;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What a load delivered: the documents and the number of chunks they came in.
struct Loaded {
  Status status = Status::OK();
  std::vector<Doc> docs;
  size_t chunks = 0;
};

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

constexpr DocsLoadOptions kSequential{uint64_t{1} << 40, 1, std::nullopt};
constexpr DocsLoadOptions kOneDocPerRange{1, 4, std::nullopt};

TEST(DocsLoader, ParallelLoadEqualsSequential) {
  TempDir dir;
  std::vector<Doc> docs = sample_docs(300);
  write(dir.file("docs.json"), docs_text(docs));
  Loaded sequential = load(dir.path(), kSequential);
  Loaded parallel = load(dir.path(), kOneDocPerRange);
  ASSERT_TRUE(sequential.status.ok()) << sequential.status.error().message;
  ASSERT_TRUE(parallel.status.ok()) << parallel.status.error().message;
  EXPECT_EQ(sequential.chunks, 1u);
  EXPECT_EQ(parallel.chunks, docs.size());
  EXPECT_EQ(sequential.docs, docs);
  EXPECT_EQ(parallel.docs, docs);
  auto all = load_docs(dir.path());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, docs);
}

TEST(DocsLoader, SegmentsAreConcatenatedInOrder) {
  TempDir dir;
  std::vector<Doc> expected;
  for (int k = 0; k < 3; ++k) {
    std::vector<Doc> part = sample_docs(k == 1 ? 0 : 40, 100 * k);
    write(dir.file("docs-" + std::to_string(k) + ".json"), docs_text(part));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  write(dir.file("docs.json"), docs_text(sample_docs(5, 999)));  // shadowed by the segments
  for (DocsLoadOptions options : {kSequential, kOneDocPerRange}) {
    Loaded loaded = load(dir.path(), options);
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().message;
    EXPECT_EQ(loaded.docs, expected);
  }
}

// A document text with one fault; the other documents around it are fine.
struct FaultCase {
  std::string name;
  std::string bad_doc;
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
      if (fault.bad_doc.empty()) {
        ASSERT_LE(loaded.docs.size(), expected_prefix);
      } else {
        ASSERT_EQ(loaded.docs.size(), expected_prefix);
      }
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
  const std::string good = docs_text(sample_docs(3));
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
      if (name.ends_with('/')) {
        std::filesystem::create_directory(dir.file(name));  // exists, but cannot be read
      } else {
        write(dir.file(name), text);
      }
    }
    Loaded loaded = load(dir.path(), kOneDocPerRange);
    ASSERT_FALSE(loaded.status.ok());
    EXPECT_EQ(loaded.status.error().kind, c.kind);
    EXPECT_TRUE(loaded.status.error().message.starts_with(c.message_prefix))
        << loaded.status.error().message;
  }
}

}  // namespace
}  // namespace nimb
