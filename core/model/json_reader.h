// Reading JSON with simdjson straight into engine values and records. Record decoders use
// RecordFields to get their members: known keys at most once, required keys present, unknown
// keys ignored.
#pragma once

#include <simdjson.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"
#include "model/json.h"

namespace nimb {

using JsonElement = simdjson::dom::element;

// A parser keeps buffers sized by the largest text it parsed. The calling thread's reusable
// parser only takes texts up to this size, so no thread holds on to the buffers of a large
// file or log line after it has been read.
inline constexpr size_t kThreadParserMaxBytes = size_t{1} << 20;

// The DOM of one parsed text. Texts up to kThreadParserMaxBytes borrow the calling thread's
// parser: the root is valid until the next parse on this thread. Larger texts are parsed by a
// parser this object owns: the root is valid while it lives, and the buffers go with it.
class ParsedJson {
 public:
  JsonElement root() const { return root_; }

 private:
  friend Result<ParsedJson> parse_json_text(std::string_view text);

  // The thread's parser for a small text, else a new parser owned by this object.
  simdjson::dom::parser& parser_for(size_t size);

  std::unique_ptr<simdjson::dom::parser> owned_;
  JsonElement root_;
};

// Parses a whole text. Errors carry simdjson's message.
Result<ParsedJson> parse_json_text(std::string_view text);

// Parses a text into the calling thread's parser; the element is valid until the next parse on
// this thread. A parser that grew past kThreadParserMaxBytes is replaced by a fresh one at the
// next call, so prefer parse_json_text for texts that may be large.
Result<JsonElement> parse_json_dom(std::string_view text);

// Converts a DOM element into a Json value; rejects repeated keys and nesting deeper than
// kMaxJsonDepth.
Result<Json> json_from_element(JsonElement e, int depth = 0);
// Parses a text into a Json value.
Result<Json> parse_json(std::string_view text);

// Kind-checked readers of single members, with messages naming what was expected.
Result<std::string_view> read_string(JsonElement e, std::string_view what);
Result<uint64_t> read_unsigned(JsonElement e, std::string_view what);
Result<double> read_number(JsonElement e, std::string_view what);
// A number as a 32-bit float, rounded to nearest; a number whose rounding would overflow to an
// infinity fails, since a non-finite float has no JSON form to be written back in.
Result<float> read_f32(JsonElement e, std::string_view what);
Result<bool> read_bool(JsonElement e, std::string_view what);

// The members of one record object, looked up by position in the list of known names.
class RecordFields {
 public:
  static constexpr size_t kMaxFields = 8;

  // Fails when e is not an object or when a known key occurs twice.
  static Result<RecordFields> read(JsonElement e, std::initializer_list<std::string_view> names);

  std::optional<JsonElement> get(size_t i) const {
    if (!present_[i]) return std::nullopt;
    return members_[i];
  }
  // The member, or a "missing field" error.
  Result<JsonElement> required(size_t i) const;
  // The member unless it is absent or JSON null.
  std::optional<JsonElement> optional_non_null(size_t i) const;

 private:
  std::array<std::string_view, kMaxFields> names_{};
  std::array<JsonElement, kMaxFields> members_{};
  std::array<bool, kMaxFields> present_{};
};

}  // namespace nimb
