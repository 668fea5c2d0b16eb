// On-Demand reading of snapshot documents. Every value is consumed to its end, so the parser
// validates all of the text it accepts; anything unusual returns nothing and leaves the range
// to the DOM reader, which stays the one place that decides errors.
#include "storage/docs_on_demand.h"

#include <simdjson.h>

#include <cmath>
#include <utility>
#include <limits>
#include <string_view>

#include "model/json.h"

namespace nimb {
namespace {

namespace od = simdjson::ondemand;

// A JSON number as the DOM reader sees it, handed to use() as what it holds: an integer that
// fits 64 bits signed, then unsigned, else a double.
template <typename Use>
bool with_number(od::value v, Use use) {
  od::number n;
  if (v.get_number().get(n)) return false;
  switch (n.get_number_type()) {
    case od::number_type::signed_integer: use(n.get_int64()); return true;
    case od::number_type::unsigned_integer: use(n.get_uint64()); return true;
    case od::number_type::floating_point_number: use(n.get_double()); return true;
  }
  return false;
}

bool read_number(od::value v, double* out) {
  return with_number(v, [out](auto x) { *out = static_cast<double>(x); });
}

bool read_json(od::value v, int depth, Json* out);

// Every member of an object into out, each value read by read(value, &item); false on any
// error and on a repeated name (which the DOM reader reports).
template <typename Map, typename Read>
bool read_members(od::value v, Map* out, Read read) {
  od::object o;
  if (v.get_object().get(o)) return false;
  for (auto member : o) {
    od::field f;
    std::string_view name;
    typename Map::mapped_type item;
    if (std::move(member).get(f) || f.unescaped_key().get(name) || !read(f.value(), &item)) {
      return false;
    }
    if (!out->try_emplace(std::string(name), std::move(item)).second) return false;
  }
  return true;
}

bool read_json(od::value v, int depth, Json* out) {
  if (depth > kMaxJsonDepth) return false;
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return false;
      *out = Json();
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return false;
      *out = Json(b);
      return true;
    }
    case od::json_type::number: return with_number(v, [out](auto x) { *out = Json(x); });
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      *out = Json(s);
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      Json::Array items;
      for (auto item : a) {
        od::value x;
        Json j;
        if (std::move(item).get(x) || !read_json(x, depth + 1, &j)) return false;
        items.push_back(std::move(j));
      }
      *out = Json(std::move(items));
      return true;
    }
    case od::json_type::object: {
      Json::Object members;
      if (!read_members(v, &members, [depth](od::value x, Json* item) {
            return read_json(x, depth + 1, item);
          })) {
        return false;
      }
      *out = Json(std::move(members));
      return true;
    }
  }
  return false;
}

// A dense float vector; anything else (an encoded or sparse vector) is left to the DOM.
bool read_dense(od::value v, size_t dim_hint, DenseVector* out) {
  od::array a;
  if (v.get_array().get(a)) return false;
  out->reserve(dim_hint);
  // Half an ulp above the largest float: the smallest magnitude that rounds to infinity.
  constexpr double kOverflow = double(std::numeric_limits<float>::max()) + 0x1p103;
  for (auto item : a) {
    od::value x;
    double d;
    if (std::move(item).get(x) || !read_number(x, &d) || !(std::fabs(d) < kOverflow)) return false;
    out->push_back(static_cast<float>(d));
  }
  return true;
}

bool read_doc(od::value v, size_t* dim_hint, Doc* d) {
  od::object o;
  if (v.get_object().get(o)) return false;
  bool seen[4] = {false, false, false, false};
  for (auto member : o) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) || f.unescaped_key().get(key)) return false;
    int k = key == "id" ? 0 : key == "score" ? 1 : key == "vectors" ? 2 : key == "fields" ? 3 : -1;
    if (k < 0 || seen[k]) return false;
    seen[k] = true;
    od::value value = f.value();
    switch (k) {
      case 0: {
        std::string_view id;
        if (value.get_string().get(id)) return false;
        d->id = id;
        break;
      }
      case 1: {
        od::json_type type;
        if (value.type().get(type)) return false;
        if (type == od::json_type::null) {
          bool is_null = false;
          if (value.is_null().get(is_null) || !is_null) return false;
          break;
        }
        double score;
        if (!read_number(value, &score)) return false;
        d->score = score;
        break;
      }
      case 2: {
        auto dense = [dim_hint](od::value x, StoredVector* out) {
          DenseVector v;
          if (!read_dense(x, *dim_hint, &v)) return false;
          *dim_hint = v.size();
          *out = std::move(v);
          return true;
        };
        if (!read_members(value, &d->vectors, dense)) return false;
        break;
      }
      case 3:
        if (!read_members(value, &d->fields, [](od::value x, Json* out) { return read_json(x, 1, out); })) {
          return false;
        }
        break;
    }
  }
  return seen[0] && seen[2] && seen[3];
}

}  // namespace

struct OnDemandDocsReader::Parser {
  od::parser parser;
};

bool OnDemandDocsReader::accelerated() {
#if SIMDJSON_CAN_ALWAYS_RUN_ICELAKE || SIMDJSON_CAN_ALWAYS_RUN_HASWELL || \
    SIMDJSON_CAN_ALWAYS_RUN_WESTMERE || SIMDJSON_CAN_ALWAYS_RUN_ARM64
  return true;
#else
  return false;
#endif
}

OnDemandDocsReader::OnDemandDocsReader() : parser_(std::make_unique<Parser>()) {}
OnDemandDocsReader::~OnDemandDocsReader() = default;

std::optional<std::vector<Doc>> OnDemandDocsReader::read(const char* buf, size_t len,
                                                         size_t capacity, size_t expected) {
  od::document doc;
  if (parser_->parser.iterate(buf, len, capacity).get(doc)) return std::nullopt;
  od::array a;
  if (doc.get_array().get(a)) return std::nullopt;
  std::vector<Doc> docs;
  docs.reserve(expected);
  size_t dim_hint = 0;
  for (auto item : a) {
    od::value v;
    Doc d;
    if (std::move(item).get(v) || !read_doc(v, &dim_hint, &d)) return std::nullopt;
    docs.push_back(std::move(d));
  }
  // The range scan already found exactly one array with its elements separated by commas;
  // nothing can follow it but the padding.
  return docs;
}

}  // namespace nimb
