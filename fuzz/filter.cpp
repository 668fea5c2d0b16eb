// Fuzz target of the filter language: parses the input as a filter text and evaluates what
// parses on a fixed set of documents through both evaluators, which must agree.
#include <cstdint>
#include <vector>

#include "query/doc_filter.h"
#include "storage/doc_store.h"
#include "filter/filter_expr.h"
#include "filter/filter_parser.h"
#include "fuzz_util.h"
#include "model/doc.h"
#include "model/schema.h"

namespace {

using nimb::Doc;
using nimb::Json;

// Documents with every kind of value under a few short names the fuzzer can guess.
std::vector<Doc> sample_docs() {
  std::vector<Doc> docs;
  auto add = [&docs](const char* id, Json::Object fields) {
    Doc d;
    d.id = id;
    for (auto& [k, v] : fields) d.fields[k] = std::move(v);
    docs.push_back(std::move(d));
  };
  add("a", {{"x", Json(int64_t{1})}, {"s", Json("sf")}, {"b", Json(true)}, {"n", Json()}});
  add("b", {{"x", Json(2.5)}, {"s", Json("it's")}, {"t", Json(Json::Array{Json("p"), Json(3)})}});
  add("c", {{"x", Json("1999")}, {"s", Json("")}, {"o", Json(Json::Object{{"k", Json(1)}})}});
  add("d", {{"x", Json(uint64_t{18446744073709551615u})}, {"s", Json("\xc3\xa9t\xc3\xa9")},
            {"t", Json(Json::Array{})}, {"b", Json(false)}});
  add("id", {{"id", Json("shadowed")}, {"x", Json(int64_t{-7})}});
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Doc> docs = sample_docs();
  static const nimb::DocStore store = [] {
    nimb::DocStore s;
    nimb::CollectionSchema schema;
    for (Doc d : docs) s.append(std::move(d), schema);
    return s;
  }();
  auto expr = nimb::parse_filter(nimb::fuzz::as_text(data, size));
  if (!expr.ok()) {
    nimb::fuzz::require(expr.error().kind == nimb::ErrorKind::kInvalidArgument &&
                            expr.error().message.rfind("invalid filter: ", 0) == 0,
                        "a filter error is InvalidArgument \"invalid filter: ...\"");
    return 0;
  }
  (void)expr->to_string();
  nimb::DocFilter filter(store, nullptr, &*expr);
  for (size_t i = 0; i < docs.size(); ++i) {
    nimb::fuzz::require(expr->matches(docs[i]) == filter.matches(store.doc(i)),
                        "record and stored-document evaluation agree");
  }
  return 0;
}
