// The filter lexer: a single left-to-right scan over the scalar values of the text.
// Every failure is an InvalidArgument "invalid filter: ..." error.
#include "filter/filter_lexer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/unicode_class.h"

namespace nimb {
namespace {

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Keywords are matched in any letter case; kLongestKeyword is the length of "contain_all".
constexpr Keyword kKeywords[] = {
    {"and", TokenKind::kAnd},
    {"or", TokenKind::kOr},
    {"not", TokenKind::kNot},
    {"in", TokenKind::kIn},
    {"like", TokenKind::kLike},
    {"is_null", TokenKind::kIsNull},
    {"contain_all", TokenKind::kContainAll},
    {"has_prefix", TokenKind::kHasPrefix},
    {"has_suffix", TokenKind::kHasSuffix},
    {"true", TokenKind::kTrue},
    {"false", TokenKind::kFalse},
    {"null", TokenKind::kNull},
};
constexpr size_t kLongestKeyword = 11;

NimbError lex_error(std::string_view what, std::string_view detail = {}) {
  std::string m = "invalid filter: ";
  m += what;
  m += detail;
  return NimbError::invalid_argument(std::move(m));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The keyword a name spells in any letter case, if any. Lower-casing only matters for ASCII
// letters and the Kelvin sign, whose lower case is the ASCII letter k.
const Keyword* find_keyword(std::string_view name) {
  char lower[kLongestKeyword];
  size_t n = 0;
  for (size_t pos = 0; pos < name.size();) {
    DecodedChar c = decode_utf8(name, pos);
    pos += c.len;
    // Checked before writing, so a name longer than the buffer returns nullptr instead of
    // overflowing lower.
    if (n == kLongestKeyword) return nullptr;
    if (c.cp < 0x80) {
      // Only ASCII upper-case letters are shifted by 32; other ASCII bytes are kept, so "In" folds
      // to "in".
      lower[n++] = static_cast<char>(c.cp >= 'A' && c.cp <= 'Z' ? c.cp + 32 : c.cp);
    } else if (c.cp == 0x212A) {
      lower[n++] = 'k';
    } else {
      return nullptr;
    }
  }
  std::string_view folded(lower, n);
  for (const Keyword& k : kKeywords) {
    if (k.word == folded) return &k;
  }
  return nullptr;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // next_token must advance pos_ or fail; the first failure is returned and the tokens already
  // made are dropped.
  Result<std::vector<Token>> run() {
    while (pos_ < text_.size()) {
      DecodedChar c = decode_utf8(text_, pos_);
      Status s = next_token(c);
      if (!s.ok()) return std::move(s).error();
    }
    return std::move(tokens_);
  }

 private:
  char peek_byte(size_t offset) const {
    return pos_ + offset < text_.size() ? text_[pos_ + offset] : '\0';
  }

  void emit(TokenKind kind, size_t len) {
    tokens_.emplace_back(kind);
    pos_ += len;
  }
  void emit_op(CompareOp op, size_t len) {
    Token t(TokenKind::kOp);
    t.op = op;
    tokens_.push_back(std::move(t));
    pos_ += len;
  }

  Status next_token(DecodedChar c) {
    if (is_unicode_whitespace(c.cp)) {
      pos_ += c.len;
      return Status::OK();
    }
    // Peeks one byte for two-character operators; '=' and "==" both become kEq.
    const bool eq_follows = peek_byte(1) == '=';
    switch (c.cp) {
      case '!':
        // A lone '!' is a kNot token, so "!a" lexes like "not a".
        eq_follows ? emit_op(CompareOp::kNe, 2) : emit(TokenKind::kNot, 1);
        return Status::OK();
      case '<': eq_follows ? emit_op(CompareOp::kLe, 2) : emit_op(CompareOp::kLt, 1); break;
      case '>': eq_follows ? emit_op(CompareOp::kGe, 2) : emit_op(CompareOp::kGt, 1); break;
      case '=': emit_op(CompareOp::kEq, eq_follows ? 2 : 1); break;
      case '&':
      case '|':
        // A single '&' or '|' is an error; only the doubled forms mean and/or.
        if (peek_byte(1) != static_cast<char>(c.cp)) {
          return lex_error("unexpected operator: ", text_.substr(pos_, 1));
        }
        emit(c.cp == '&' ? TokenKind::kAnd : TokenKind::kOr, 2);
        break;
      case '\'':
      case '"': return lex_string(static_cast<char>(c.cp));
      case '(': emit(TokenKind::kLParen, 1); break;
      case ')': emit(TokenKind::kRParen, 1); break;
      case '[': emit(TokenKind::kLBracket, 1); break;
      case ']': emit(TokenKind::kRBracket, 1); break;
      case ',': emit(TokenKind::kComma, 1); break;
      default:
        // The raw byte is tested, and a multi-byte lead byte is never an ASCII digit. A '-' not
        // followed by a digit falls through to the character error.
        if (is_ascii_digit(text_[pos_]) || (c.cp == '-' && is_ascii_digit(peek_byte(1)))) {
          return lex_number();
        }
        // A name may start with '_' or a letter and continue with digits and '.', so "a.b1" is one
        // identifier.
        if (c.cp == '_' || is_alphabetic(c.cp)) {
          lex_name();
          break;
        }
        std::string shown;
        append_utf8(&shown, c.cp);
        return lex_error("unexpected character: ", shown);
    }
    return Status::OK();
  }

  // The quote is ASCII and UTF-8 continuation bytes are never ASCII, so a byte scan finds
  // the closing quote; an escaped multi-byte character is copied whole.
  Status lex_string(char quote) {
    std::string value;
    size_t pos = pos_ + 1;
    while (pos < text_.size()) {
      char b = text_[pos];
      if (b == quote) {
        tokens_.emplace_back(TokenKind::kStr, std::move(value));
        pos_ = pos + 1;
        return Status::OK();
      }
      if (b == '\\') {
        // A backslash as the last byte leaves the string unterminated. Otherwise the escaped
        // character is kept as is, so \' yields ' and \n yields n.
        if (++pos == text_.size()) break;
        DecodedChar escaped = decode_utf8(text_, pos);
        value.append(text_.substr(pos, escaped.len));
        pos += escaped.len;
        continue;
      }
      value.push_back(b);
      ++pos;
    }
    return lex_error("unterminated string literal");
  }

  // Digits and points after an optional minus; no exponent, no leading '+'.
  Status lex_number() {
    size_t end = pos_ + 1;
    while (end < text_.size() && (is_ascii_digit(text_[end]) || text_[end] == '.')) ++end;
    std::string_view run = text_.substr(pos_, end - pos_);
    double value = 0;
    auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value,
                                     std::chars_format::fixed);
    // Out-of-range text is not an error; it is mapped to infinity or zero below.
    const bool out_of_range = ec == std::errc::result_out_of_range;
    if (ptr != run.data() + run.size() || (ec != std::errc() && !out_of_range)) {
      return lex_error("invalid number: ", run);
    }
    if (out_of_range) value = out_of_range_value(run);
    Token t(TokenKind::kNum);
    t.num = value;
    tokens_.push_back(std::move(t));
    pos_ = end;
    return Status::OK();
  }

  // A decimal text too large for a double reads as infinity, one too small as zero.
  static double out_of_range_value(std::string_view run) {
    bool negative = run[0] == '-';
    if (negative) run.remove_prefix(1);
    // A nonzero digit before the point means the magnitude is at least 1, so it overflowed: "-9…9"
    // gives -infinity, while "0.0…01" gives 0.
    size_t first_nonzero = run.find_first_not_of("0");
    bool huge = first_nonzero != std::string_view::npos && run[first_nonzero] != '.';
    double v = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
  }

  void lex_name() {
    size_t end = pos_;
    while (end < text_.size()) {
      DecodedChar c = decode_utf8(text_, end);
      if (c.cp != '_' && c.cp != '.' && !is_alphanumeric(c.cp)) break;
      end += c.len;
    }
    std::string_view name = text_.substr(pos_, end - pos_);
    // A spelling of a keyword is at most 3 bytes per character (the Kelvin sign), so longer names
    // skip folding.
    const Keyword* k = name.size() <= 3 * kLongestKeyword ? find_keyword(name) : nullptr;
    if (k != nullptr) {
      tokens_.emplace_back(k->kind);
    } else {
      tokens_.emplace_back(TokenKind::kIdent, std::string(name));
    }
    pos_ = end;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

// Each call lexes with a fresh Lexer, so no state is shared between calls.
Result<std::vector<Token>> lex_filter(std::string_view text) { return Lexer(text).run(); }

}  // namespace nimb
