// JsonWriter: the one JSON serialiser. Appends to a caller-owned buffer in compact or
// two-space pretty form; records write their keys in declaration order through it, values
// (Json) write their object keys in sorted order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"

namespace nimb {

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  JsonWriter(std::string* out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  // Continues inside an array opened by another writer at the outermost level, so that
  // parts of one array can be written separately and concatenated: has_previous says
  // whether an element came before this part.
  void resume_in_array(bool has_previous) { has_element_.push_back(has_previous); }
  void end_array() { close(']'); }
  // Writes an object key; the next call writes its value.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void uint(uint64_t u);
  void sint(int64_t i);
  // Shortest form that reads back to the same double; always has a '.' or exponent so it
  // reads back as a float. Non-finite values have no JSON form and are written as null.
  void f64(double d);
  // Same for a 32-bit float, shortest as a float (0.1f is written 0.1).
  void f32(float f);
  void string(std::string_view s);
  // An array of 32-bit floats; the same text as f32 per element, written in one pass.
  void f32_array(const float* values, size_t n);
  void value(const Json& v);
  // A value already in its JSON text form (a string encoded once and written many times).
  void encoded(std::string_view text) {
    before_value();
    out_->append(text);
  }

  // Long writers call this between elements: once the buffer holds at least spill_bytes, it
  // goes to the spill function (which empties it), so a large value never sits whole in
  // memory. Without a spill function it does nothing.
  void set_spill(std::function<void(std::string*)> spill, size_t spill_bytes) {
    spill_ = std::move(spill);
    spill_bytes_ = spill_bytes;
  }
  void maybe_spill() {
    if (spill_ && out_->size() >= spill_bytes_) spill_(out_);
  }

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void newline_indent();

  std::string* out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_element_;
  std::function<void(std::string*)> spill_;
  size_t spill_bytes_ = 0;
};

// Appends the shortest round-trip text of a float/double, with ".0" added when the text
// would otherwise read back as an integer.
void append_f64(std::string* out, double d);
void append_f32(std::string* out, float f);
// Appends s as a quoted JSON string with the mandatory escapes.
void append_json_string(std::string* out, std::string_view s);

// Serialises one value.
std::string json_to_string(const Json& v, bool pretty = false);

}  // namespace nimb
