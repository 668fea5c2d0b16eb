// Shared fixtures of the engine tests: temporary directories and small documents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "model/doc.h"
#include "model/schema.h"

namespace nimb::testing {

// A fresh directory under /tmp, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nimb-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A collection schema of what make_doc fills: field "x" (int64) and a 2-dimensional "v".
inline CollectionSchema small_schema() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", DataType::kInt64, true, std::nullopt});
  s.vectors.push_back({"v", DataType::kVectorFp32, 2, std::nullopt});
  return s;
}

// A document with one field "x" and, when given, a dense vector "v".
inline Doc make_doc(std::string id, Json x = Json(), DenseVector v = {}) {
  Doc d;
  d.id = std::move(id);
  if (!x.is_null()) d.fields["x"] = std::move(x);
  if (!v.empty()) d.vectors["v"] = std::move(v);
  return d;
}

}  // namespace nimb::testing
