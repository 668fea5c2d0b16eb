// Enum-like namespaces and the parameter classes. Every parameter class is described by one
// table row (constructor arguments with kinds and defaults, getters, JSON shape); one generic
// constructor binds positional and keyword arguments against the row.
#include "params.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "class_util.h"
#include "convert.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb::py {
namespace {

// Each kind selects one conversion branch in convert_arg. kFiniteF64 is kF64 that also rejects NaN
// and infinity. kFilters and kExtraParams take a Python list or dict rather than a scalar.
enum class ArgKind { kU32, kBool, kF64, kFiniteF64, kStr, kFilters, kExtraParams };

// One parameter of a row. default_value goes into the bound arguments unchanged and unconverted
// whenever the caller leaves the parameter out.
struct ParamArg {
  const char* name;
  ArgKind kind;
  Json default_value;
};

// What a parameter object holds: its full JSON object (with "type") and the values its
// getters read.
struct ParamData {
  // The object parse_index_param and parse_query_param hand to the engine. build_json derives it
  // from attrs, so the two must be rebuilt together.
  Json json;
  // Read by the property getters and pickled by __getstate__. __setstate__ restores it as-is.
  Json::Object attrs;
};

using Finish = void (*)(Json::Object& args, ParamData* out);

struct ClassSpec {
  const char* name;
  const char* text_signature;
  const char* doc;  // nullptr: none beyond the signature
  std::vector<ParamArg> args;
  Json type_value;       // "type" in the JSON object
  bool has_type_attr;    // index classes expose `type` as an int
  std::vector<std::pair<const char*, const char*>> getters;  // attribute -> attrs key
  // Turns the bound arguments (every row parameter, given or defaulted) into attrs. build_json
  // also compares it by address to recognise particular rows.
  Finish finish;
};

// Distinct C++ type per class so each is its own Python type.
template <size_t I>
struct ParamObject : ParamData {};

// Copies only the listed keys. Each key must be a parameter of the row, because at() is used on
// the bound arguments.
Json::Object take(Json::Object& args, std::initializer_list<const char*> keys) {
  Json::Object out;
  for (const char* k : keys) out.insert_or_assign(k, args.at(k));
  return out;
}

// Index rows store every bound argument unchanged.
void finish_index(Json::Object& args, ParamData* out) { out->attrs = args; }

// The RaBitQ index row takes no quantize_type argument, so a fixed 4 (QuantizeType.RABITQ) is
// stored. def_param_class adds a matching getter for it.
void finish_hnsw_rabitq_index(Json::Object& args, ParamData* out) {
  args.insert_or_assign("quantize_type", Json(4u));
  out->attrs = args;
}

// A key missing from extra_params reads as 0. Present values were already checked by arg_u32 in
// convert_arg.
uint32_t extra_param(const Json& extra, const char* key) {
  const Json* v = extra.find(key);
  return v == nullptr ? 0u : static_cast<uint32_t>(v->as_unsigned());
}

// For example, HnswQueryParam(ef=100, extra_params={"prefetch_lines": 2}) stores ef=100,
// radius=0.0, is_linear=False, is_using_refiner=False, prefetch_offset=0 and prefetch_lines=2.
// extra_params itself is not kept, so it never reaches the JSON.
void finish_hnsw_query(Json::Object& args, ParamData* out) {
  const Json& extra = args.at("extra_params");
  out->attrs = take(args, {"ef", "radius", "is_linear", "is_using_refiner"});
  out->attrs.insert_or_assign("prefetch_offset", Json(extra_param(extra, "prefetch_offset")));
  out->attrs.insert_or_assign("prefetch_lines", Json(extra_param(extra, "prefetch_lines")));
}

// Gives the other "hnsw"-typed rows the same prefetch keys HnswQueryParam carries, set to zero.
void with_no_prefetch(Json::Object* o) {
  o->insert_or_assign("prefetch_offset", Json(0u));
  o->insert_or_assign("prefetch_lines", Json(0u));
}

// Keeps the four bound values and adds zero prefetch settings.
void finish_hnsw_rabitq_query(Json::Object& args, ParamData* out) {
  out->attrs = args;
  with_no_prefetch(&out->attrs);
}

// All four bound values are stored and sent in the JSON, although only nprobe has a getter.
void finish_ivf_query(Json::Object& args, ParamData* out) { out->attrs = args; }

// Graph-style parameters all reach the engine as an HNSW query with `ef`.
void finish_vamana_query(Json::Object& args, ParamData* out) {
  // extra_params is bound and validated but not carried over. ef_search is stored under the
  // engine's name "ef".
  out->attrs = take(args, {"radius", "is_linear", "is_using_refiner"});
  out->attrs.insert_or_assign("ef", args.at("ef_search"));
  with_no_prefetch(&out->attrs);
}

void finish_diskann_query(Json::Object& args, ParamData* out) {
  // Only list_size comes from the caller, stored as ef. The remaining HNSW query fields get fixed
  // values.
  out->attrs = {{"ef", args.at("list_size")},
                {"is_using_refiner", Json(false)},
                {"radius", Json(0.0)},
                {"is_linear", Json(false)}};
  with_no_prefetch(&out->attrs);
}

// Matching ignores case. For example, "And" becomes "and" and is stored as default_operator "AND"
// with operator "and". The empty default stays "" with operator "or". Anything else, such as
// "xor", raises ValueError.
void finish_fts_query(Json::Object& args, ParamData* out) {
  std::string op = args.at("default_operator").as_string();
  if (!op.empty()) {
    std::transform(op.begin(), op.end(), op.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (op == "and") {
      op = "AND";
    } else if (op == "or") {
      op = "OR";
    } else {
      throw nb::value_error("default_operator must be 'OR' or 'AND'");
    }
  }
  out->attrs = {{"operator", Json(op == "AND" ? "and" : "or")}, {"default_operator", Json(op)}};
}

// The JSON object is the stored values plus "type"; only FtsQueryParam keeps a value (its
// normalised operator) that the engine does not read.
Json build_json(const ClassSpec& spec, const Json::Object& attrs) {
  Json::Object json = attrs;
  // The finish function's address is what identifies the FtsQueryParam row here.
  if (spec.finish == finish_fts_query) json.erase("default_operator");
  // Inserted last, so the row's type code replaces any "type" key that attrs might carry, for
  // example from a pickled state.
  json.insert_or_assign("type", spec.type_value);
  return Json(std::move(json));
}

// The table is built once, on the first call, and lives for the program. The helper lambdas only
// shorten the row literals.
const std::vector<ClassSpec>& class_specs() {
  auto u32 = [](const char* n, uint32_t d) { return ParamArg{n, ArgKind::kU32, Json(d)}; };
  auto flag = [](const char* n) { return ParamArg{n, ArgKind::kBool, Json(false)}; };
  auto f64 = [](const char* n, double d) { return ParamArg{n, ArgKind::kF64, Json(d)}; };
  auto str = [](const char* n, const char* d) { return ParamArg{n, ArgKind::kStr, Json(d)}; };
  // The null default means omitting extra_params and passing None bind to the same value.
  auto extra = ParamArg{"extra_params", ArgKind::kExtraParams, Json()};
  using G = std::vector<std::pair<const char*, const char*>>;

  // Row positions are fixed. IndexOrder, QueryOrder and the 14 in register_param_classes all refer
  // to them, so inserting or reordering rows must update those too. The index rows' type codes are
  // the same numbers as the IndexType constants.
  static const std::vector<ClassSpec> specs = {
      {"InvertIndexParam", "(enable_range_optimization=False, enable_extended_wildcard=False)",
       nullptr, {flag("enable_range_optimization"), flag("enable_extended_wildcard")}, Json(10u),
       true, {}, finish_index},
      {"FlatIndexParam", "(metric_type=2, quantize_type=0)", nullptr,
       {u32("metric_type", 2), u32("quantize_type", 0)}, Json(3u), true, {}, finish_index},
      {"HnswIndexParam",
       "(metric_type=2, m=50, ef_construction=500, quantize_type=0, use_contiguous_memory=False)",
       nullptr,
       {u32("metric_type", 2), u32("m", 50), u32("ef_construction", 500), u32("quantize_type", 0),
        flag("use_contiguous_memory")},
       Json(1u), true, {}, finish_index},
      {"IVFIndexParam", "(metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0)",
       nullptr,
       {u32("metric_type", 2), u32("n_list", 10), u32("n_iters", 10), flag("use_soar"),
        u32("quantize_type", 0)},
       Json(2u), true, {}, finish_index},
      {"HnswQueryParam",
       "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)", nullptr,
       {u32("ef", 300), f64("radius", 0.0), flag("is_linear"), flag("is_using_refiner"), extra},
       Json("hnsw"), false,
       G{{"ef", "ef"}, {"prefetch_offset", "prefetch_offset"}, {"prefetch_lines", "prefetch_lines"}},
       finish_hnsw_query},
      {"IVFQueryParam", "(nprobe=10)", nullptr,
       {u32("nprobe", 10), flag("is_using_refiner"), f64("radius", 0.0), flag("is_linear")},
       Json("ivf"), false, G{{"nprobe", "nprobe"}}, finish_ivf_query},
      {"FtsIndexParam", "(tokenizer_name='standard', filters=['lowercase'], extra_params='')",
       "Full-text index parameters (tokenizer/analyzer selection + token filters).",
       {str("tokenizer_name", "standard"), ParamArg{"filters", ArgKind::kFilters, Json(Json::Array{Json("lowercase")})},
        str("extra_params", "")},
       Json(11u), true, {}, finish_index},
      {"FtsQueryParam", "(default_operator='')",
       "Full-text query parameters (default boolean operator for bare terms).",
       {str("default_operator", "")}, Json("fts"), false,
       G{{"default_operator", "default_operator"}}, finish_fts_query},
      {"DiskAnnIndexParam",
       "(metric_type=2, max_degree=100, list_size=50, pq_chunk_num=0, quantize_type=0)",
       "Disk-resident graph index parameters, served through the in-memory graph traversal\n"
       "with a product-quantized on-disk layout of its own.",
       {u32("metric_type", 2), u32("max_degree", 100), u32("list_size", 50),
        u32("pq_chunk_num", 0), u32("quantize_type", 0)},
       Json(5u), true, {}, finish_index},
      {"DiskAnnQueryParam", "(list_size=300)",
       "DiskANN runtime query parameters (beam-search candidate list size).\n\n"
       "The on-disk beam search maps onto the in-memory graph traversal, so\n"
       "`list_size` plays the same role as HNSW's `ef` at query time.",
       {u32("list_size", 300)}, Json("hnsw"), false, G{{"list_size", "ef"}},
       finish_diskann_query},
      {"VamanaIndexParam",
       "(metric_type=2, max_degree=64, search_list_size=100, alpha=1.2, saturate_graph=False, "
       "use_contiguous_memory=False, use_id_map=False, quantize_type=0)",
       "Vamana graph index parameters (behavioral parity via HNSW-style traversal).",
       {u32("metric_type", 2), u32("max_degree", 64), u32("search_list_size", 100),
        ParamArg{"alpha", ArgKind::kFiniteF64, Json(1.2)}, flag("saturate_graph"), flag("use_contiguous_memory"),
        flag("use_id_map"), u32("quantize_type", 0)},
       Json(6u), true, {}, finish_index},
      {"VamanaQueryParam",
       "(ef_search=200, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)",
       "Vamana runtime query parameters (graph traversal breadth + radius).",
       {u32("ef_search", 200), f64("radius", 0.0), flag("is_linear"), flag("is_using_refiner"),
        extra},
       Json("hnsw"), false, G{{"ef_search", "ef"}}, finish_vamana_query},
      {"HnswRabitqIndexParam",
       "(metric_type=2, total_bits=7, num_clusters=16, m=50, ef_construction=500, "
       "sample_count=0)",
       "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
       "scoring uses full-precision vectors for correctness).",
       {u32("metric_type", 2), u32("total_bits", 7), u32("num_clusters", 16), u32("m", 50),
        u32("ef_construction", 500), u32("sample_count", 0)},
       Json(4u), true, {}, finish_hnsw_rabitq_index},
      {"HnswRabitqQueryParam", "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False)",
       "HNSW + RaBitQ runtime query parameters (graph traversal breadth + radius).",
       {u32("ef", 300), f64("radius", 0.0), flag("is_linear"), flag("is_using_refiner")},
       Json("hnsw"), false, G{{"ef", "ef"}}, finish_hnsw_rabitq_query},
  };
  return specs;
}

// Registration positions of the index classes, in the order parse_index_param tries them,
// and of the query classes in the order parse_query_param tries them.
using IndexOrder = std::index_sequence<0, 1, 2, 3, 6, 8, 10, 12>;
using QueryOrder = std::index_sequence<4, 5, 7, 9, 11, 13>;

// where names the function and argument that arg_u32 and the other converters, and the error
// messages here, report on failure.
Json convert_arg(const ParamArg& a, nb::handle v, ArgName where) {
  switch (a.kind) {
    case ArgKind::kU32: return Json(arg_u32(v, where));
    case ArgKind::kBool: return Json(arg_bool(v, where));
    case ArgKind::kF64: return Json(arg_f64(v, where));
    case ArgKind::kFiniteF64: {
      // A stored parameter must survive the JSON round trip, and NaN or infinity cannot.
      const double d = arg_f64(v, where);
      if (!std::isfinite(d)) {
        throw nb::value_error((std::string(where.func) + " argument '" + where.arg + "' must be finite, got " +
                               std::to_string(d)).c_str());
      }
      return Json(d);
    }
    case ArgKind::kStr: return Json(arg_str(v, where));
    case ArgKind::kFilters: {
      // None restores the default ["lowercase"], while an explicit empty list gives an empty
      // filter array.
      if (v.is_none()) return Json(Json::Array{Json("lowercase")});
      // A tuple is accepted as well as a list. Each item must be a str.
      if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) {
        raise_arg_type_error(where, "a list of str or None", v);
      }
      Json::Array out;
      for (nb::handle item : v) {
        if (!PyUnicode_Check(item.ptr())) raise_arg_type_error(where, "a list of str", item);
        out.emplace_back(utf8_of(item, "a filter name"));
      }
      return Json(std::move(out));
    }
    case ArgKind::kExtraParams: {
      PyObject* d = arg_opt_dict(v, where);
      // None yields the same null value as the default.
      if (d == nullptr) return Json();
      Json::Object out;
      for_each_dict_item(d, [&](nb::handle key, nb::handle item) {
        if (!PyUnicode_Check(key.ptr())) raise_arg_type_error(where, "a dict with str keys", key);
        std::string k = utf8_of(key, "an extra_params key");
        // Every value must pass arg_u32. A repeated key cannot occur, since the source is a dict.
        out.insert_or_assign(std::move(k), Json(arg_u32(item, where)));
      });
      return Json(std::move(out));
    }
  }
  // Reached only if a kind has no case above, giving null.
  return Json();
}

// Binds args/kwargs to the row's parameters, like a Python signature with defaults.
Json::Object bind_args(const ClassSpec& spec, const std::string& func, nb::args args,
                       nb::kwargs kwargs) {
  // n is the most arguments the row accepts. For example, HnswIndexParam given six positionals
  // raises "HnswIndexParam() takes at most 5 arguments (6 given)".
  const size_t n = spec.args.size();
  if (args.size() > n) {
    std::string message = func + " takes at most " + std::to_string(n) + " arguments (" +
                          std::to_string(args.size()) + " given)";
    throw nb::type_error(message.c_str());
  }
  // Handles start invalid. is_valid() later marks the slots the caller filled, either positionally
  // or by keyword.
  std::vector<nb::handle> given(n);
  for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (auto [key, value] : kwargs) {
    std::string name = nb::borrow<nb::str>(key).c_str();
    size_t i = 0;
    while (i < n && name != spec.args[i].name) ++i;
    if (i == n) {
      throw nb::type_error((func + " got an unexpected keyword argument '" + name + "'").c_str());
    }
    // A keyword that repeats a positional slot is rejected, as in Python. For example,
    // HnswIndexParam(2, metric_type=1) raises "multiple values for argument 'metric_type'".
    if (given[i].is_valid()) {
      throw nb::type_error((func + " got multiple values for argument '" + name + "'").c_str());
    }
    given[i] = value;
  }
  Json::Object out;
  for (size_t i = 0; i < n; ++i) {
    const ParamArg& a = spec.args[i];
    // Only supplied values are converted and checked. Defaults are used as stored. For example,
    // HnswIndexParam(2, ef_construction=200) binds metric_type=2, m=50, ef_construction=200,
    // quantize_type=0 and use_contiguous_memory=False.
    Json v = given[i].is_valid() ? convert_arg(a, given[i], ArgName{func.c_str(), a.name})
                                 : a.default_value;
    out.insert_or_assign(a.name, std::move(v));
  }
  return out;
}

template <size_t I>
void def_param_class(nb::module_& m) {
  using T = ParamObject<I>;
  const ClassSpec& spec = class_specs()[I];
  // "Name(signature)\n--\n\n" is how CPython finds a type's __text_signature__ in its doc.
  static const std::string doc = std::string(spec.name) + spec.text_signature + "\n--\n\n" +
                                 (spec.doc != nullptr ? spec.doc : "");
  // Prefix for argument errors, such as "FlatIndexParam()".
  static const std::string func = std::string(spec.name) + "()";
  nb::class_<T> cls(m, spec.name, doc.c_str());
  // The value is built and finished completely before placement new. If binding or finishing
  // raises, self is never constructed.
  cls.def("__init__", [](T* self, nb::args args, nb::kwargs kwargs) {
    const ClassSpec& s = class_specs()[I];
    Json::Object bound = bind_args(s, func, std::move(args), std::move(kwargs));
    T value;
    s.finish(bound, &value);
    value.json = build_json(s, value.attrs);
    new (self) T(std::move(value));
  });
  // Index classes expose every stored value; query classes only the listed ones.
  std::vector<std::pair<std::string, std::string>> getters;
  // An index row gets a getter for every argument, named after it, plus an integer `type`. For
  // example, FlatIndexParam().type is 3.
  if (spec.has_type_attr) {
    for (const ParamArg& a : spec.args) getters.emplace_back(a.name, a.name);
    // Exposes the quantize_type that finish_hnsw_rabitq_index forces, since it is not a row
    // argument.
    if (spec.finish == finish_hnsw_rabitq_index) getters.emplace_back("quantize_type", "quantize_type");
    // The code is read once at registration and captured by value.
    const long long code = static_cast<long long>(spec.type_value.as_unsigned());
    cls.def_prop_ro("type", [code](const T&) { return code; });
  } else {
    for (const auto& [attr, key] : spec.getters) getters.emplace_back(attr, key);
  }
  for (auto& [attr, key] : getters) {
    // Each getter looks up its attrs key on every call. The captured key string is copied into the
    // lambda.
    cls.def_prop_ro(attr.c_str(), [key](const T& self) { return json_to_py(self.attrs.at(key)); });
  }
  // Pickled as the JSON text of the stored values, so parameters travel to other processes.
  cls.def("__getstate__", [](const T& self) { return json_to_string(Json(self.attrs)); });
  // Any JSON object is accepted; its keys are not checked against the row. The JSON is rebuilt
  // from attrs, so "type" comes from this row rather than from the state.
  cls.def("__setstate__", [](T* self, const std::string& state) {
    Result<Json> attrs = parse_json(state);
    if (!attrs.ok() || !attrs->is_object()) throw nb::value_error("bad pickled parameter state");
    T value;
    value.attrs = attrs->as_object();
    value.json = build_json(class_specs()[I], value.attrs);
    new (self) T(std::move(value));
  });
  // inspect.signature() reads a string __signature__ on classes.
  cls.attr("__signature__") = spec.text_signature;
}

// Registers ParamObject<Is> for each index in the sequence, in that order.
template <size_t... Is>
void def_param_classes(nb::module_& m, std::index_sequence<Is...>) {
  (def_param_class<Is>(m), ...);
}

template <size_t I>
bool try_param(nb::handle obj, const ParamData** out) {
  // nb::type gives an invalid handle when ParamObject<I> is not registered, and that counts as no
  // match.
  nb::handle t = nb::type<ParamObject<I>>();
  // PyObject_TypeCheck also accepts instances of Python subclasses of the type.
  if (!t.is_valid() || !PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(t.ptr()))) {
    return false;
  }
  *out = nb::inst_ptr<ParamObject<I>>(obj);
  return true;
}

// The || fold stops at the first matching class. Because each ParamObject<I> is its own type, at
// most one index in a sequence can match. The result is nullptr when none does.
template <size_t... Is>
const ParamData* find_param(nb::handle obj, std::index_sequence<Is...>) {
  const ParamData* out = nullptr;
  (try_param<Is>(obj, &out) || ...);
  return out;
}

// Empty tag types, one per def_namespace call, so each namespace has its own C++ type.
struct DataTypeNs {};
struct MetricTypeNs {};
struct IndexTypeNs {};
struct QuantizeTypeNs {};
struct LogLevelNs {};
struct LogTypeNs {};

}  // namespace

// Values are integer codes and need not be contiguous. In LogLevel, WARN and WARNING are both 2.
void register_enum_namespaces(nb::module_& m) {
  def_namespace<DataTypeNs>(
      m, "DataType",
      {{"UNDEFINED", 0},      {"BINARY", 1},        {"STRING", 2},
       {"BOOL", 3},           {"INT32", 4},         {"INT64", 5},
       {"UINT32", 6},         {"UINT64", 7},        {"FLOAT", 8},
       {"DOUBLE", 9},         {"VECTOR_FP16", 22},  {"VECTOR_FP32", 23},
       {"VECTOR_FP64", 24},   {"VECTOR_INT8", 26},  {"SPARSE_VECTOR_FP16", 30},
       {"SPARSE_VECTOR_FP32", 31}, {"ARRAY_INT32", 43}, {"ARRAY_INT64", 44},
       {"ARRAY_UINT32", 45},  {"ARRAY_UINT64", 46}, {"ARRAY_FLOAT", 47},
       {"ARRAY_DOUBLE", 48},  {"ARRAY_STRING", 41}, {"ARRAY_BOOL", 42}},
      "Python enum-like namespace for core `DataType` numeric constants.");
  def_namespace<MetricTypeNs>(
      m, "MetricType", {{"UNDEFINED", 0}, {"L2", 1}, {"IP", 2}, {"COSINE", 3}, {"MIPSL2", 4}},
      "Python enum-like namespace for metric identifiers.");
  // These codes are the same numbers the index parameter rows put in "type" and return from their
  // `type` property.
  def_namespace<IndexTypeNs>(m, "IndexType",
                             {{"UNDEFINED", 0},
                              {"HNSW", 1},
                              {"IVF", 2},
                              {"FLAT", 3},
                              {"INVERT", 10},
                              {"HNSW_RABITQ", 4},
                              {"DISKANN", 5},
                              {"VAMANA", 6},
                              {"FTS", 11}},
                             "Python enum-like namespace for index type identifiers.");
  def_namespace<QuantizeTypeNs>(
      m, "QuantizeType", {{"UNDEFINED", 0}, {"FP16", 1}, {"INT8", 2}, {"INT4", 3}, {"RABITQ", 4}},
      "Python enum-like namespace for quantization identifiers.");
  def_namespace<LogLevelNs>(
      m, "LogLevel",
      {{"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"WARNING", 2}, {"ERROR", 3}, {"FATAL", 4}},
      "Python enum-like namespace for logging severity levels.");
  def_namespace<LogTypeNs>(m, "LogType", {{"CONSOLE", 0}, {"FILE", 1}},
                           "Python enum-like namespace for log output destinations.");
}

void register_param_classes(nb::module_& m) {
  // Registers rows 0 to 13. The count must equal the size of class_specs().
  def_param_classes(m, std::make_index_sequence<14>());
}

// An invalid handle and None both give nullopt. An object of any other type, including a query
// parameter, raises ValueError.
std::optional<Json> parse_index_param(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  const ParamData* p = find_param(obj, IndexOrder());
  if (p == nullptr) throw nb::value_error("unsupported index_param type");
  // Returns a copy of the JSON built at construction or unpickling.
  return p->json;
}

std::optional<Json> parse_query_param(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  const ParamData* p = find_param(obj, QueryOrder());
  if (p == nullptr) throw nb::value_error("unsupported query param type");
  return p->json;
}

}  // namespace nimb::py
