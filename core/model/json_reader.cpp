// simdjson DOM to engine values, with the duplicate-key and depth rules of our JSON forms.
#include "model/json_reader.h"

#include <cmath>
#include <limits>

namespace nimb {
namespace {

using simdjson::dom::element_type;

NimbError json_error(simdjson::error_code code) {
  return NimbError::internal(simdjson::error_message(code));
}

// Both integer kinds read "integer", so messages never show how simdjson stored the number; a type
// outside the switch gets "value".
std::string_view kind_name(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64: return "integer";
    case element_type::DOUBLE: return "floating point number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// Gives messages such as "invalid type: string, expected a boolean for nullable".
NimbError type_error(JsonElement e, std::string_view what, std::string_view expected) {
  std::string m = "invalid type: ";
  m += kind_name(e.type());
  m += ", expected ";
  m += expected;
  m += " for ";
  m += what;
  return NimbError::internal(std::move(m));
}

// The calling thread's parser, replaced by a fresh one when an earlier parse grew it past
// kThreadParserMaxBytes.
simdjson::dom::parser& thread_parser() {
  thread_local std::unique_ptr<simdjson::dom::parser> parser;
  // The check runs at the next call, not after a parse, because the element just returned still
  // points into the grown parser's buffers; replacing the parser earlier would leave that element
  // dangling.
  if (!parser || parser->capacity() > kThreadParserMaxBytes) {
    parser = std::make_unique<simdjson::dom::parser>();
  }
  return *parser;
}

}  // namespace

simdjson::dom::parser& ParsedJson::parser_for(size_t size) {
  // The limit is inclusive: a text of exactly 1 << 20 bytes reuses the thread's parser, and one
  // byte more gets a parser of its own.
  if (size <= kThreadParserMaxBytes) return thread_parser();
  owned_ = std::make_unique<simdjson::dom::parser>();
  return *owned_;
}

Result<ParsedJson> parse_json_text(std::string_view text) {
  ParsedJson out;
  auto parsed = out.parser_for(text.size()).parse(text.data(), text.size());
  if (auto err = parsed.get(out.root_)) return json_error(err);
  // owned_ keeps the parser on the heap, so moving out does not move the parser and root_ still
  // points at its document.
  return out;
}

Result<JsonElement> parse_json_dom(std::string_view text) {
  JsonElement e;
  // Always uses the thread's parser, however large the text, unlike parse_json_text.
  auto err = thread_parser().parse(text.data(), text.size()).get(e);
  if (err) return json_error(err);
  return e;
}

Result<Json> json_from_element(JsonElement e, int depth) {
  // The root is at depth 0 and each array or object level adds one, so any value more than
  // kMaxJsonDepth levels below the root fails, scalars included.
  if (depth > kMaxJsonDepth) {
    return NimbError::internal("json value nested deeper than " + std::to_string(kMaxJsonDepth));
  }
  switch (e.type()) {
    case element_type::NULL_VALUE: return Json();
    case element_type::BOOL: return Json(bool(e.get_bool().value_unsafe()));
    case element_type::INT64: return Json(int64_t(e.get_int64().value_unsafe()));
    // simdjson reports INT64 for every integer that fits in int64_t, so only larger values arrive
    // here.
    case element_type::UINT64: return Json(uint64_t(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return Json(double(e.get_double().value_unsafe()));
    case element_type::STRING: return Json(std::string_view(e.get_string().value_unsafe()));
    case element_type::ARRAY: {
      Json::Array out;
      simdjson::dom::array a = e.get_array().value_unsafe();
      out.reserve(a.size());
      for (JsonElement child : a) {
        NIMB_ASSIGN_OR_RETURN(Json v, json_from_element(child, depth + 1));
        out.push_back(std::move(v));
      }
      return Json(std::move(out));
    }
    case element_type::OBJECT: {
      Json::Object out;
      simdjson::dom::object o = e.get_object().value_unsafe();
      for (auto field : o) {
        NIMB_ASSIGN_OR_RETURN(Json v, json_from_element(field.value, depth + 1));
        // The key is copied out of the DOM; a repeated key fails the whole conversion, naming that
        // key.
        auto [it, inserted] = out.try_emplace(std::string(field.key), std::move(v));
        if (!inserted) {
          return NimbError::internal("duplicate key `" + it->first + "` in object");
        }
      }
      return Json(std::move(out));
    }
  }
  return Json();
}

Result<Json> parse_json(std::string_view text) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson dom, parse_json_text(text));
  return json_from_element(dom.root());
}

Result<std::string_view> read_string(JsonElement e, std::string_view what) {
  std::string_view s;
  // The view points into the parser's buffers and lives only as long as that DOM.
  if (e.get_string().get(s)) return type_error(e, what, "a string");
  return s;
}

Result<uint64_t> read_unsigned(JsonElement e, std::string_view what) {
  uint64_t u;
  if (e.type() == element_type::INT64 || e.type() == element_type::UINT64) {
    // For either integer kind get_uint64 fails only on negatives: 5 gives 5, -1 gives the
    // negative-integer error, and 3.0 is a DOUBLE and gets the type error instead.
    if (!e.get_uint64().get(u)) return u;
    return NimbError::internal("invalid value: negative integer, expected an unsigned integer for " +
                               std::string(what));
  }
  return type_error(e, what, "an unsigned integer");
}

Result<double> read_number(JsonElement e, std::string_view what) {
  switch (e.type()) {
    case element_type::INT64: return double(e.get_int64().value_unsafe());
    case element_type::UINT64: return double(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return e.get_double().value_unsafe();
    default: return type_error(e, what, "a number");
  }
}

Result<float> read_f32(JsonElement e, std::string_view what) {
  NIMB_ASSIGN_OR_RETURN(double d, read_number(e, what));
  // Half an ulp above the largest float: the smallest magnitude that rounds to infinity.
  constexpr double kOverflow = double(std::numeric_limits<float>::max()) + 0x1p103;
  // A value exactly half-way is a tie that rounds to the even neighbour, which is infinity, hence
  // the strict <; the negated form also rejects a NaN.
  if (!(std::fabs(d) < kOverflow)) {
    return NimbError::internal("invalid value: " + std::string(what) +
                               " out of the range of a 32-bit float");
  }
  return static_cast<float>(d);
}

Result<bool> read_bool(JsonElement e, std::string_view what) {
  bool b;
  if (e.get_bool().get(b)) return type_error(e, what, "a boolean");
  return b;
}

Result<RecordFields> RecordFields::read(JsonElement e,
                                        std::initializer_list<std::string_view> names) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return type_error(e, "record", "an object");
  RecordFields r;
  size_t n = 0;
  // names must have at most kMaxFields entries; a name's index here is the index callers later
  // pass to get, required and optional_non_null.
  for (std::string_view name : names) r.names_[n++] = name;
  for (auto field : obj) {
    // Keys that match no known name are skipped, so a repeated unknown key is never reported.
    for (size_t i = 0; i < n; ++i) {
      if (r.names_[i] != field.key) continue;
      if (r.present_[i]) {
        return NimbError::internal("duplicate field `" + std::string(field.key) + "`");
      }
      r.present_[i] = true;
      r.members_[i] = field.value;
      break;
    }
  }
  return r;
}

Result<JsonElement> RecordFields::required(size_t i) const {
  // i must be below the number of names given to read.
  if (!present_[i]) return NimbError::internal("missing field `" + std::string(names_[i]) + "`");
  return members_[i];
}

std::optional<JsonElement> RecordFields::optional_non_null(size_t i) const {
  if (!present_[i] || members_[i].is_null()) return std::nullopt;
  return members_[i];
}

}  // namespace nimb
