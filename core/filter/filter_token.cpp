// Debug form of filter tokens, as quoted by parse error messages.
#include "filter/filter_token.h"

#include <charconv>
#include <cmath>

#include "util/unicode_class.h"

namespace nimb {
namespace {

// Indexed by the TokenKind value, so the names must stay in the enum's declaration order, one
// entry for each of its 21 kinds.
constexpr std::string_view kTokenNames[] = {
    "Ident", "Str",        "Num",       "Op",        "And",  "Or",    "Not",
    "In",    "Like",       "IsNull",    "ContainAll", "HasPrefix", "HasSuffix", "True",
    "False", "Null",       "LParen",    "RParen",    "LBracket", "RBracket", "Comma",
};

// Characters that would be invisible or ambiguous in a message are shown as \u{hex}.
bool needs_hex_escape(char32_t cp) {
  // C0 controls, DEL through the C1 controls up to no-break space, and the soft hyphen.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  // Space itself prints as is; every other white space character is escaped.
  if (cp != ' ' && is_unicode_whitespace(cp)) return true;
  // Invisible format characters and the byte order mark.
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// Walks the text one decoded character at a time; characters needing no escape are copied as their
// original bytes.
void append_quoted(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t pos = 0; pos < s.size();) {
    DecodedChar c = decode_utf8(s, pos);
    switch (c.cp) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case 0: *out += "\\0"; break;
      default:
        if (needs_hex_escape(c.cp)) {
          *out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned digit = (c.cp >> shift) & 0xF;
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            out->push_back(kHex[digit]);
          }
          out->push_back('}');
        } else {
          out->append(s.substr(pos, c.len));
        }
    }
    pos += c.len;
  }
  out->push_back('"');
}

// Shortest round-trip text that always shows it is a float: 5.0, -0.5, 1e16, 1.5e-7.
void append_debug_number(std::string* out, double d) {
  if (std::isnan(d)) {
    *out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    *out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  double mag = std::fabs(d);
  // Zero and magnitudes in [1e-4, 1e16) use fixed notation, the rest scientific.
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    std::string_view text(buf, res.ptr - buf);
    // to_chars writes an exponent sign and at least two digits, e.g. 1.5e-07. The plus sign and
    // leading zeros are dropped, giving 1.5e-7, and 1e+16 becomes 1e16.
    size_t e = text.find('e');
    *out += text.substr(0, e + 1);
    std::string_view exp = text.substr(e + 1);
    if (exp[0] == '-') *out += '-';
    if (exp[0] == '-' || exp[0] == '+') exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    *out += exp;
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  *out += text;
  // Fixed output of an integral value has no point, so 5 becomes 5.0 and -0 becomes -0.0.
  if (text.find('.') == std::string_view::npos) *out += ".0";
}

}  // namespace

std::string_view compare_op_name(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return "Eq";
    case CompareOp::kNe: return "Ne";
    case CompareOp::kGt: return "Gt";
    case CompareOp::kGe: return "Ge";
    case CompareOp::kLt: return "Lt";
    case CompareOp::kLe: return "Le";
  }
  // Reached only for values outside the six enumerators.
  return "Eq";
}

std::string token_debug(const Token& t) {
  // Only Ident, Str, Num and Op carry a payload in parentheses; every other kind is its bare name,
  // e.g. RBracket.
  std::string out(kTokenNames[static_cast<size_t>(t.kind)]);
  switch (t.kind) {
    case TokenKind::kIdent:
    case TokenKind::kStr:
      out += '(';
      append_quoted(&out, t.text);
      out += ')';
      break;
    case TokenKind::kNum:
      out += '(';
      append_debug_number(&out, t.num);
      out += ')';
      break;
    case TokenKind::kOp:
      out += '(';
      out += compare_op_name(t.op);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string optional_token_debug(const Token* t) {
  if (t == nullptr) return "None";
  return "Some(" + token_debug(*t) + ")";
}

}  // namespace nimb
