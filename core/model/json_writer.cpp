// The JSON serialiser: compact and pretty forms, shortest number forms via std::to_chars.
#include "model/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace nimb {
namespace {

// Writes the shortest text of a finite float at p (".0" added when it would read back as an
// integer); returns the end. At most 24 bytes for a float, 32 for a double.
template <typename F>
char* write_finite_float(char* p, F value) {
  // The caller must leave 34 bytes free at p: up to 32 for to_chars plus the two of ".0";
  // f32_array sizes its slots to match.
  char* end = std::to_chars(p, p + 32, value).ptr;
  for (char* c = p; c != end; ++c) {
    // to_chars writes exponents with 'e', so 1e+21 is kept as it is, while 1.0 comes out as "1"
    // and becomes "1.0".
    if (*c == '.' || *c == 'e') return end;
  }
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

template <typename F>
void append_float(std::string* out, F value) {
  if (!std::isfinite(value)) {
    *out += "null";
    return;
  }
  char buf[64];
  out->append(buf, write_finite_float(buf, value));
}

}  // namespace

void append_f64(std::string* out, double d) { append_float(out, d); }
void append_f32(std::string* out, float f) { append_float(out, f); }

void append_json_string(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are copied byte for byte;
    // only control bytes, the quote and the backslash break the run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      default:
        *out += "\\u00";
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

void JsonWriter::newline_indent() {
  out_->push_back('\n');
  // Two spaces for each container still open.
  out_->append(2 * has_element_.size(), ' ');
}

void JsonWriter::before_value() {
  // The key has already placed any separator, so its value follows the colon directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the outermost level needs no separator.
  if (has_element_.empty()) return;
  if (has_element_.back()) out_->push_back(',');
  has_element_.back() = true;
  if (pretty_) newline_indent();
}

void JsonWriter::open(char c) {
  before_value();
  out_->push_back(c);
  // Pushed after the bracket, so the container starts with no element and its first value gets no
  // comma.
  has_element_.push_back(false);
}

void JsonWriter::close(char c) {
  bool had = has_element_.back();
  has_element_.pop_back();
  // Popped before indenting, so the closing bracket lines up with its parent; an empty container
  // closes on the same line as "[]" or "{}".
  if (pretty_ && had) newline_indent();
  out_->push_back(c);
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  *out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  *out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  *out_ += b ? "true" : "false";
}

void JsonWriter::uint(uint64_t u) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), u);
  out_->append(buf, res.ptr);
}

void JsonWriter::sint(int64_t i) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), i);
  out_->append(buf, res.ptr);
}

void JsonWriter::f64(double d) {
  before_value();
  append_f64(out_, d);
}

void JsonWriter::f32(float f) {
  before_value();
  append_f32(out_, f);
}

void JsonWriter::f32_array(const float* values, size_t n) {
  begin_array();
  if (n > 0) {
    // Every element sits at the same depth, so the separators are fixed: size the buffer for
    // the longest case once and write straight into it.
    std::string sep(1, ',');
    // begin_array has already pushed this array's entry, so has_element_.size() is the depth of
    // the elements.
    if (pretty_) {
      sep.push_back('\n');
      sep.append(2 * has_element_.size(), ' ');
    }
    size_t old = out_->size();
    // 34 bytes per number plus the separator: in pretty form at depth 1 the separator is ",\n  ",
    // four bytes, so each element reserves 38.
    out_->resize(old + n * (sep.size() + 34));
    char* p = out_->data() + old;
    for (size_t i = 0; i < n; ++i) {
      // The first element skips the leading comma but keeps the pretty line break.
      const char* s = i == 0 ? sep.data() + 1 : sep.data();
      size_t len = i == 0 ? sep.size() - 1 : sep.size();
      std::memcpy(p, s, len);
      p += len;
      if (std::isfinite(values[i])) {
        p = write_finite_float(p, values[i]);
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
    }
    // Shrinks the string back to the bytes actually written.
    out_->resize(p - out_->data());
    // The elements bypass before_value, so the flag is set by hand to give end_array its closing
    // line break.
    has_element_.back() = true;
  }
  end_array();
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNull: null(); break;
    case Json::Kind::kBool: boolean(v.as_bool()); break;
    case Json::Kind::kUnsigned: uint(v.as_unsigned()); break;
    case Json::Kind::kSigned: sint(v.as_signed()); break;
    case Json::Kind::kFloat: f64(v.as_float()); break;
    case Json::Kind::kString: string(v.as_string()); break;
    case Json::Kind::kArray:
      begin_array();
      // Nested values recurse through value; key and value pairs come out in the object's
      // iteration order.
      for (const Json& e : v.as_array()) value(e);
      end_array();
      break;
    case Json::Kind::kObject:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string json_to_string(const Json& v, bool pretty) {
  std::string out;
  // The writer has no spill function, so the whole text is returned at once.
  JsonWriter w(&out, pretty);
  w.value(v);
  return out;
}

}  // namespace nimb
