// The JSON serialiser: compact and pretty forms, shortest number forms via std::to_chars.
#include "model/json_writer.h"

#include <charconv>
#include <cmath>

namespace nimb {
namespace {

template <typename F>
void append_float(std::string* out, F value) {
  if (!std::isfinite(value)) {
    *out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  std::string_view text(buf, res.ptr - buf);
  *out += text;
  if (text.find_first_of(".eE") == std::string_view::npos) *out += ".0";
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
  out_->append(2 * has_element_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_->push_back(',');
  has_element_.back() = true;
  if (pretty_) newline_indent();
}

void JsonWriter::open(char c) {
  before_value();
  out_->push_back(c);
  has_element_.push_back(false);
}

void JsonWriter::close(char c) {
  bool had = has_element_.back();
  has_element_.pop_back();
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
  JsonWriter w(&out, pretty);
  w.value(v);
  return out;
}

}  // namespace nimb
