// Recursive-descent parser of filter expressions. Error messages quote the offending token
// in its debug form, e.g. "expected literal, got Some(RBracket)".
#include "filter/filter_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "filter/filter_lexer.h"

namespace nimb {
namespace {

// Every parser failure is built here, so each message carries the "invalid filter: " prefix the
// header promises.
NimbError parse_error(std::string what) {
  return NimbError::invalid_argument("invalid filter: " + what);
}

// Owns the token vector and a cursor; each grammar method consumes tokens from pos_, appends
// finished nodes to expr_ and returns the index the node got there. A Parser is used once: run
// moves expr_ out.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Parses one expression, then insists nothing is left: for `a = 1 )` the expression stops before
  // `)`, pos_ is 3 of 4 tokens, and the message names 3, a token index rather than a character
  // offset.
  Result<FilterExpr> run() {
    NIMB_ASSIGN_OR_RETURN(uint32_t root, expression());
    if (pos_ < tokens_.size()) {
      return parse_error("unexpected trailing tokens in filter near position " +
                         std::to_string(pos_));
    }
    expr_.set_root(root);
    return std::move(expr_);
  }

 private:
  // The next token without consuming it; nullptr at the end.
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool peek_is(TokenKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  // Consumes one token; past the end it still advances and yields nullptr.
  const Token* next() {
    const Token* t = peek();
    // pos_ may pass tokens_.size(); peek and peek_is compare with <, so they keep reporting the
    // end.
    ++pos_;
    return t;
  }

  // expression := and-term { Or and-term }; and-term := not-term { And not-term }
  Result<uint32_t> expression() { return chain(FilterKind::kOr, TokenKind::kOr); }
  Result<uint32_t> and_term() { return chain(FilterKind::kAnd, TokenKind::kAnd); }

  // A left-associative chain of one binary operator, kept as one n-ary node.
  Result<uint32_t> chain(FilterKind kind, TokenKind separator) {
    // A lone operand is returned as is, so `a = 1` yields one predicate node with no And/Or
    // wrapper. Only when the separator follows is an n-ary node built: `a = 1 or b = 2 or c = 3`
    // gives one Or with three children. It is added after them, so children always have smaller
    // indices than their parent.
    NIMB_ASSIGN_OR_RETURN(uint32_t first, operand(kind));
    if (!peek_is(separator)) return first;
    FilterNode node(kind);
    node.children.push_back(first);
    while (peek_is(separator)) {
      next();
      NIMB_ASSIGN_OR_RETURN(uint32_t more, operand(kind));
      node.children.push_back(more);
    }
    return expr_.add(std::move(node));
  }
  Result<uint32_t> operand(FilterKind chain_kind) {
    // Picks the next tighter level: an Or chain's operands are And chains, and an And chain's
    // operands are not-terms, which gives and precedence over or.
    return chain_kind == FilterKind::kOr ? and_term() : not_term();
  }

  // not-term := Not not-term | LParen expression RParen | predicate
  Result<uint32_t> not_term() {
    // Predicates do not count towards depth; only `not` and `(`, the two forms that recurse, do.
    if (!peek_is(TokenKind::kNot) && !peek_is(TokenKind::kLParen)) return predicate();
    // With depth_ starting at 0, 256 nested levels pass and the 257th fails.
    if (++depth_ > kMaxFilterDepth) return parse_error("expression nests too deeply");
    Result<uint32_t> r = peek_is(TokenKind::kNot) ? negation() : parenthesised();
    --depth_;
    return r;
  }
  // Consumes `not` and recurses through not_term, so `not not a = 1` nests two Not nodes, each
  // with exactly one child.
  Result<uint32_t> negation() {
    next();
    NIMB_ASSIGN_OR_RETURN(uint32_t inner, not_term());
    FilterNode node(FilterKind::kNot);
    node.children.push_back(inner);
    return expr_.add(std::move(node));
  }
  Result<uint32_t> parenthesised() {
    // Returns the inner expression's own index: parentheses leave no node in the tree.
    next();
    NIMB_ASSIGN_OR_RETURN(uint32_t inner, expression());
    // End of input (nullptr) and any other token both give the same message.
    const Token* close = next();
    if (close == nullptr || close->kind != TokenKind::kRParen) {
      return parse_error("expected ')'");
    }
    return inner;
  }

  // predicate := Ident [Not] operator-part
  Result<uint32_t> predicate() {
    const Token* name = next();
    if (name == nullptr || name->kind != TokenKind::kIdent) {
      return parse_error("expected field name, got " + optional_token_debug(name));
    }
    FilterNode node(FilterKind::kCompare);
    node.field = name->text;
    // The comparison is exact, so `ID` is an ordinary field.
    node.is_id = node.field == "id";
    node.field_hash = StringHash{}(node.field);
    // A `not` after the field name negates the operator that follows, as in `tag not in [1]`.
    if (peek_is(TokenKind::kNot)) {
      next();
      node.negated = true;
    }
    // May be nullptr when the text ends after the field name; operator_part reports that as None.
    const Token* op = next();
    NIMB_RETURN_IF_ERROR(operator_part(op, &node));
    return expr_.add(std::move(node));
  }

  Status operator_part(const Token* op, FilterNode* node) {
    // A missing operator is mapped to kComma, which no case accepts, so the default branch reports
    // it with "got None".
    TokenKind kind = op == nullptr ? TokenKind::kComma : op->kind;
    // Comparisons take no `not`: with negated set, an Op token falls to the default branch, so `x
    // not = 1` fails with "got Some(Op(Eq))".
    if (kind == TokenKind::kOp && !node->negated) {
      node->op = op->op;
      NIMB_ASSIGN_OR_RETURN(Literal lit, literal());
      node->literals.push_back(std::move(lit));
      return Status::OK();
    }
    switch (kind) {
      case TokenKind::kIn:
      case TokenKind::kContainAll:
        node->kind = kind == TokenKind::kIn ? FilterKind::kIn : FilterKind::kContainAll;
        return list(&node->literals);
      // is_null takes no argument.
      case TokenKind::kIsNull: node->kind = FilterKind::kIsNull; return Status::OK();
      case TokenKind::kLike:
        node->kind = FilterKind::kLike;
        NIMB_RETURN_IF_ERROR(string_argument("like pattern must be a string", &node->text));
        // The pattern is compiled once here from the text just read.
        node->pattern = LikePattern(node->text);
        return Status::OK();
      case TokenKind::kHasPrefix:
        node->kind = FilterKind::kHasPrefix;
        return string_argument("has_prefix argument must be a string", &node->text);
      case TokenKind::kHasSuffix:
        node->kind = FilterKind::kHasSuffix;
        return string_argument("has_suffix argument must be a string", &node->text);
      default:
        return parse_error(
            "expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, "
            "got " + optional_token_debug(op));
    }
  }

  Status string_argument(const char* message, std::string* out) {
    // Any literal is read first, so a non-literal gives the "expected literal" message, while a
    // number, bool or null gives the caller's message.
    NIMB_ASSIGN_OR_RETURN(Literal lit, literal());
    if (lit.kind != Literal::Kind::kStr) return parse_error(message);
    *out = std::move(lit.str);
    return Status::OK();
  }

  // literal := Str | Num | True | False | Null
  Result<Literal> literal() {
    const Token* t = next();
    if (t != nullptr) {
      switch (t->kind) {
        case TokenKind::kStr: return Literal::string(t->text);
        case TokenKind::kNum: return Literal::number(t->num);
        case TokenKind::kTrue: return Literal::boolean_value(true);
        case TokenKind::kFalse: return Literal::boolean_value(false);
        case TokenKind::kNull: return Literal::null();
        default: break;
      }
    }
    // Reached both at end of input and for any non-literal token.
    return parse_error("expected literal, got " + optional_token_debug(t));
  }

  // list := LBracket RBracket | LBracket literal { Comma literal } RBracket
  Status list(std::vector<Literal>* out) {
    const Token* open = next();
    if (open == nullptr || open->kind != TokenKind::kLBracket) {
      return parse_error("expected LBracket, got " + optional_token_debug(open));
    }
    // `[]` is accepted and leaves out unchanged.
    if (peek_is(TokenKind::kRBracket)) {
      next();
      return Status::OK();
    }
    while (true) {
      // A trailing comma fails here: in `[1,]` the literal read after the comma meets `]` and
      // reports "expected literal, got Some(RBracket)".
      NIMB_ASSIGN_OR_RETURN(Literal lit, literal());
      out->push_back(std::move(lit));
      const Token* t = next();
      if (t != nullptr && t->kind == TokenKind::kComma) continue;
      if (t != nullptr && t->kind == TokenKind::kRBracket) return Status::OK();
      return parse_error("expected RBracket, got " + optional_token_debug(t));
    }
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  // Current nesting of `not` and parentheses, checked against kMaxFilterDepth.
  int depth_ = 0;
  // Collects nodes in creation order; run sets the root last.
  FilterExpr expr_;
};

}  // namespace

Result<FilterExpr> parse_filter(std::string_view text) {
  // Lexer errors are returned unchanged, before any parsing.
  NIMB_ASSIGN_OR_RETURN(std::vector<Token> tokens, lex_filter(text));
  return Parser(std::move(tokens)).run();
}

}  // namespace nimb
