// Tokens of the filter expression language and their debug form, which error messages
// quote ("expected literal, got Some(RBracket)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nimb {

enum class CompareOp : uint8_t { kEq, kNe, kGt, kGe, kLt, kLe };

enum class TokenKind : uint8_t {
  kIdent,
  kStr,
  kNum,
  kOp,
  kAnd,
  kOr,
  kNot,
  kIn,
  kLike,
  kIsNull,
  kContainAll,
  kHasPrefix,
  kHasSuffix,
  kTrue,
  kFalse,
  kNull,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kComma,
};

struct Token {
  Token() = default;
  explicit Token(TokenKind k) : kind(k) {}
  Token(TokenKind k, std::string t) : kind(k), text(std::move(t)) {}

  TokenKind kind = TokenKind::kComma;
  std::string text;  // kIdent: the name as written; kStr: the string, escapes resolved
  double num = 0;    // kNum
  CompareOp op = CompareOp::kEq;  // kOp

  bool operator==(const Token&) const = default;
};

// "Eq", "Ge", ...
std::string_view compare_op_name(CompareOp op);
// The variant name with its payload: RBracket, Op(Ge), Num(5.0), Ident("x").
std::string token_debug(const Token& t);
// "None" for nullptr, otherwise "Some(" + token_debug + ")".
std::string optional_token_debug(const Token* t);

}  // namespace nimb
