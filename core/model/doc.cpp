// Document accessors, dense decoding and the JSON codec of documents and stored vectors.
#include "model/doc.h"

#include <cmath>
#include <limits>

#include "model/half.h"
#include "model/quantize.h"
#include "util/parallel.h"

namespace nimb {
namespace {

// Combines several lambdas into one callable, so std::visit runs the lambda whose parameter
// matches the alternative the variant holds.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The single message returned for every input stored_vector_from_element cannot read, whether an
// array or an object failed.
constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum StoredVector";

// Reads an array of integers in [lo, hi] into T; false when the shape does not fit.
template <typename T>
bool read_int_array(JsonElement e, int64_t lo, int64_t hi, std::vector<T>* out) {
  // Appends to out without clearing it, so a failed read can leave a partial vector; callers
  // discard the whole value on false.
  simdjson::dom::array a;
  if (e.get_array().get(a)) return false;
  out->reserve(a.size());
  for (JsonElement x : a) {
    int64_t v;
    // simdjson types numbers written with a fraction or exponent as DOUBLE and integers above the
    // int64 range as UINT64, so both are rejected here even when the value is whole.
    if (x.type() != simdjson::dom::element_type::INT64 || x.get_int64().get(v)) return false;
    if (v < lo || v > hi) return false;
    out->push_back(static_cast<T>(v));
  }
  return true;
}

// The error text from read_f32 is dropped; only success matters to the variant probes below.
bool read_float(JsonElement e, float* out) {
  auto f = read_f32(e, "");
  if (!f.ok()) return false;
  *out = *f;
  return true;
}

// One non-numeric element fails the whole array; an empty array becomes an empty DenseVector.
std::optional<StoredVector> try_dense(JsonElement e) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return std::nullopt;
  DenseVector v;
  v.reserve(a.size());
  for (JsonElement x : a) {
    float f;
    if (!read_float(x, &f)) return std::nullopt;
    v.push_back(f);
  }
  return StoredVector(std::move(v));
}

// Field indices follow the name list passed to RecordFields::read in stored_vector_from_element (0
// codes, 1 scale, 2 data, 3 nibbles, 4 dim); both codes and scale must be present.
std::optional<StoredVector> try_int8(const RecordFields& r) {
  auto codes = r.get(0), scale = r.get(1);
  if (!codes || !scale) return std::nullopt;
  DenseInt8 v;
  if (!read_int_array(*codes, -128, 127, &v.codes) || !read_float(*scale, &v.scale)) {
    return std::nullopt;
  }
  return StoredVector(std::move(v));
}

std::optional<StoredVector> try_fp16(const RecordFields& r) {
  auto data = r.get(2);
  if (!data) return std::nullopt;
  DenseFp16 v;
  if (!read_int_array(*data, 0, 65535, &v.data)) return std::nullopt;
  return StoredVector(std::move(v));
}

std::optional<StoredVector> try_int4(const RecordFields& r) {
  // All three of nibbles, scale and dim are required; dim is stored separately because the byte
  // array alone does not carry it.
  auto nibbles = r.get(3), scale = r.get(1), dim = r.get(4);
  if (!nibbles || !scale || !dim) return std::nullopt;
  DenseInt4 v;
  if (!read_int_array(*nibbles, 0, 255, &v.nibbles) || !read_float(*scale, &v.scale)) {
    return std::nullopt;
  }
  auto d = read_unsigned(*dim, "dim");
  if (!d.ok()) return std::nullopt;
  v.dim = *d;
  return StoredVector(std::move(v));
}

// The last fallback for objects: every value must be a number, and a repeated key fails rather
// than overwriting the earlier weight.
std::optional<StoredVector> try_sparse(JsonElement e) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return std::nullopt;
  SparseVector v;
  v.reserve(o.size());
  for (auto field : o) {
    auto d = read_number(field.value, "");
    if (!d.ok()) return std::nullopt;
    if (!v.try_emplace(std::string(field.key), *d).second) return std::nullopt;
  }
  return StoredVector(std::move(v));
}

// The first error from reader is returned unchanged, and a repeated key becomes an error naming
// it; out may hold the entries read before a failure.
template <typename Map, typename Reader>
Status read_map(JsonElement e, std::string_view what, Map* out, Reader reader) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) {
    return NimbError::internal("invalid type, expected a map for " + std::string(what));
  }
  out->reserve(o.size());
  for (auto field : o) {
    NIMB_ASSIGN_OR_RETURN(auto v, reader(field.value));
    if (!out->try_emplace(std::string(field.key), std::move(v)).second) {
      return NimbError::internal("duplicate key `" + std::string(field.key) + "` in " +
                                 std::string(what));
    }
  }
  return Status::OK();
}

}  // namespace

// Appends to out instead of replacing it, so several vectors can be decoded into one buffer; only
// a sparse vector returns false, and then out is left untouched.
bool decode_dense_f32_into(const StoredVector& v, std::vector<float>* out) {
  return std::visit(
      Overloaded{
          [&](const DenseVector& d) {
            out->insert(out->end(), d.begin(), d.end());
            return true;
          },
          [&](const DenseInt8& q) {
            out->reserve(out->size() + q.codes.size());
            // Each code is multiplied by the shared scale, e.g. code -64 with scale 0.5 gives
            // -32.0.
            for (int8_t c : q.codes) out->push_back(static_cast<float>(c) * q.scale);
            return true;
          },
          [&](const DenseFp16& h) {
            out->reserve(out->size() + h.data.size());
            for (uint16_t bits : h.data) out->push_back(half_to_float(bits));
            return true;
          },
          [&](const DenseInt4& q) {
            dequantize_i4_into(q.nibbles.data(), q.nibbles.size(), q.dim, q.scale, out);
            return true;
          },
          [&](const SparseVector&) { return false; },
      },
      v);
}

std::optional<std::vector<float>> decode_dense_f32(const StoredVector& v) {
  std::vector<float> out;
  if (!decode_dense_f32_into(v, &out)) return std::nullopt;
  return out;
}

const Json* Doc::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

const StoredVector* Doc::vector(std::string_view name) const {
  auto it = vectors.find(name);
  return it == vectors.end() ? nullptr : &it->second;
}

// Returns only vectors stored as plain f32; quantized ones give nullptr here even though
// decode_dense_f32 can read them.
const DenseVector* Doc::dense_vec(std::string_view name) const {
  const StoredVector* v = vector(name);
  return v ? std::get_if<DenseVector>(v) : nullptr;
}

std::optional<std::vector<float>> Doc::decode_dense_f32(std::string_view name) const {
  const StoredVector* v = vector(name);
  if (!v) return std::nullopt;
  return nimb::decode_dense_f32(*v);
}

// Writes the same shapes stored_vector_from_element reads back: a bare array for f32, and objects
// keyed codes/scale, data, or nibbles/scale/dim, with a sparse vector as a plain object of
// weights.
void write_stored_vector(JsonWriter& w, const StoredVector& v) {
  std::visit(Overloaded{
                  [&](const DenseVector& d) { w.f32_array(d.data(), d.size()); },
                 [&](const DenseInt8& q) {
                   w.begin_object();
                   w.key("codes");
                   w.begin_array();
                   for (int8_t c : q.codes) w.sint(c);
                   w.end_array();
                   w.key("scale");
                   w.f32(q.scale);
                   w.end_object();
                 },
                 [&](const DenseFp16& h) {
                   w.begin_object();
                   w.key("data");
                   w.begin_array();
                   for (uint16_t bits : h.data) w.uint(bits);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const DenseInt4& q) {
                   w.begin_object();
                   w.key("nibbles");
                   w.begin_array();
                   for (uint8_t b : q.nibbles) w.uint(b);
                   w.end_array();
                   w.key("scale");
                   w.f32(q.scale);
                   w.key("dim");
                   w.uint(q.dim);
                   w.end_object();
                 },
                 [&](const SparseVector& s) {
                   w.begin_object();
                   for (const auto& [k, weight] : s) {
                     w.key(k);
                     w.f64(weight);
                   }
                   w.end_object();
                 },
             },
             v);
}

// Keys are always written in the order id, score, vectors, fields, with score as null when absent;
// the callbacks run inside objects already opened here, so they write key/value pairs only.
void write_doc_record(JsonWriter& w, std::string_view id, const std::optional<double>& score,
                      const std::function<void()>& vectors, const std::function<void()>& fields) {
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("score");
  if (score) {
    w.f64(*score);
  } else {
    w.null();
  }
  w.key("vectors");
  w.begin_object();
  vectors();
  w.end_object();
  w.key("fields");
  w.begin_object();
  fields();
  w.end_object();
  w.end_object();
}

void write_doc(JsonWriter& w, const Doc& d) {
  write_doc_record(
      w, d.id, d.score,
      [&] {
        for (const auto& [name, v] : d.vectors) {
          w.key(name);
          write_stored_vector(w, v);
        }
      },
      [&] {
        for (const auto& [name, v] : d.fields) {
          w.key(name);
          w.value(v);
        }
      });
}

std::string doc_to_json(const Doc& d, bool pretty) {
  std::string out;
  JsonWriter w(&out, pretty);
  write_doc(w, d);
  return out;
}

void write_docs(JsonWriter& w, const std::vector<Doc>& docs) {
  w.begin_array();
  for (const Doc& d : docs) write_doc(w, d);
  w.end_array();
}

// Objects are probed as int8, then fp16, then int4, then sparse, and the first match wins; for
// example {"data":[1,2]} reads as fp16 while {"a":0.5} fails the three record probes and becomes
// sparse.
Result<StoredVector> stored_vector_from_element(JsonElement e) {
  if (e.is_array()) {
    if (auto v = try_dense(e)) return std::move(*v);
    return NimbError::internal(std::string(kNoVariant));
  }
  if (!e.is_object()) return NimbError::internal(std::string(kNoVariant));
  auto fields = RecordFields::read(e, {"codes", "scale", "data", "nibbles", "dim"});
  if (fields.ok()) {
    if (auto v = try_int8(*fields)) return std::move(*v);
    if (auto v = try_fp16(*fields)) return std::move(*v);
    if (auto v = try_int4(*fields)) return std::move(*v);
  }
  // Runs even when RecordFields::read fails, so an empty object or one with arbitrary keys still
  // ends as a sparse vector.
  if (auto v = try_sparse(e)) return std::move(*v);
  return NimbError::internal(std::string(kNoVariant));
}

// id, vectors and fields are required; score may be missing or null, and then stays unset.
Result<Doc> doc_from_element(JsonElement e) {
  NIMB_ASSIGN_OR_RETURN(auto r, RecordFields::read(e, {"id", "score", "vectors", "fields"}));
  Doc d;
  NIMB_ASSIGN_OR_RETURN(JsonElement id, r.required(0));
  NIMB_ASSIGN_OR_RETURN(std::string_view id_text, read_string(id, "id"));
  d.id = id_text;
  if (auto score = r.optional_non_null(1)) {
    NIMB_ASSIGN_OR_RETURN(d.score, read_number(*score, "score"));
  }
  NIMB_ASSIGN_OR_RETURN(JsonElement vectors, r.required(2));
  NIMB_RETURN_IF_ERROR(read_map(vectors, "vectors", &d.vectors, stored_vector_from_element));
  NIMB_ASSIGN_OR_RETURN(JsonElement fields, r.required(3));
  NIMB_RETURN_IF_ERROR(
      read_map(fields, "fields", &d.fields, [](JsonElement v) { return json_from_element(v, 1); }));
  return d;
}

// The first document that fails to decode aborts the whole list with its error.
Result<std::vector<Doc>> docs_from_element(JsonElement e) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return NimbError::internal("invalid type, expected a sequence");
  std::vector<Doc> docs;
  docs.reserve(a.size());
  for (JsonElement x : a) {
    NIMB_ASSIGN_OR_RETURN(Doc d, doc_from_element(x));
    docs.push_back(std::move(d));
  }
  return docs;
}

Result<Doc> parse_doc(std::string_view text) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson dom, parse_json_text(text));
  JsonElement e = dom.root();
  return doc_from_element(e);
}

Result<std::vector<Doc>> parse_docs(std::string_view text) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson dom, parse_json_text(text));
  JsonElement e = dom.root();
  return docs_from_element(e);
}

// A null output_fields keeps every field, an empty list drops all of them, and otherwise only
// listed names survive; vectors are dropped whenever include_vector is false, independent of
// output_fields.
void project_doc(Doc* doc, const std::vector<std::string>* output_fields, bool include_vector) {
  if (!include_vector) doc->vectors.clear();
  if (output_fields == nullptr) return;
  if (output_fields->empty()) {
    doc->fields.clear();
    return;
  }
  // Linear scan of the requested names, so the cost is the field count times the list length.
  auto wanted = [output_fields](const std::string& name) {
    for (const std::string& f : *output_fields) {
      if (f == name) return true;
    }
    return false;
  };
  std::erase_if(doc->fields, [&](const auto& entry) { return !wanted(entry.first); });
}

// Splits n records into parts of kDocsPerPart, builds the parts concurrently and hands them to
// sink in order, stopping once sink returns false; first_record resumes output mid-stream, e.g.
// with parts of P records, first_record = P+5 skips part 0 and starts part 1 at record P+5.
bool write_records_in_parts(size_t n, const std::function<void(JsonWriter&, size_t)>& write_one,
                            bool pretty, const std::function<bool(std::string&&)>& sink,
                            size_t first_record) {
  // Parts of a few hundred documents keep every core busy and the pieces small.
  const size_t parts = (n + kDocsPerPart - 1) / kDocsPerPart;
  const size_t first_part = first_record / kDocsPerPart;
  // With n = 0 no part runs, so the opening bracket is sent here and the closing below yields
  // "[]".
  if (parts == 0 && !sink(std::string("["))) return false;
  bool ok = ordered_parallel<std::string>(
      parts > first_part ? parts - first_part : 0,
      [&](size_t k) {
        const size_t part = first_part + k;
        const size_t begin = std::max(part * kDocsPerPart, first_record);
        // Only the piece that starts at record 0 opens the array; a piece starting later is
        // written as a continuation of an array opened earlier in the stream.
        std::string out = begin == 0 ? "[" : "";
        JsonWriter w(&out, pretty);
        w.resume_in_array(begin > 0);
        // Clamps the last part to n, so a final part can be shorter than kDocsPerPart.
        const size_t end = std::min(n, (part + 1) * kDocsPerPart);
        for (size_t i = begin; i < end; ++i) write_one(w, i);
        return out;
      },
      [&](size_t, std::string&& piece) { return sink(std::move(piece)); });
  if (!ok) return false;
  // An empty array always closes with a bare "]", and only a non-empty pretty array uses the
  // pretty closing.
  return sink(std::string(n > 0 && pretty ? kPrettyArrayClosing : "]"));
}

bool write_docs_in_parts(size_t n, const std::function<const Doc&(size_t)>& doc, bool pretty,
                         const std::function<bool(std::string&&)>& sink) {
  // first_record is left at its default, so output starts from the first document.
  return write_records_in_parts(
      n, [&](JsonWriter& w, size_t i) { write_doc(w, doc(i)); }, pretty, sink);
}

// Builds a new Doc and leaves d untouched; listed names missing from d are skipped, a name listed
// twice ends up once, and an empty list yields no fields, matching project_doc.
Doc projected_copy(const Doc& d, const std::vector<std::string>* output_fields,
                   bool include_vector) {
  Doc out;
  out.id = d.id;
  out.score = d.score;
  if (include_vector) out.vectors = d.vectors;
  if (output_fields == nullptr) {
    out.fields = d.fields;
    return out;
  }
  for (const std::string& name : *output_fields) {
    auto it = d.fields.find(name);
    if (it != d.fields.end()) out.fields.insert_or_assign(it->first, it->second);
  }
  return out;
}

}  // namespace nimb
