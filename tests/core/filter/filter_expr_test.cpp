// Tests of filter evaluation: each case is a filter, one document and whether it matches,
// covering absent fields, the id pseudo-field, kind-strict equality, ordering, lists,
// wildcards and negation flags.
#include "filter/filter_expr.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/filter_parser.h"
#include "model/json_reader.h"

namespace nimb {
namespace {

// A document with the given id and the members of a JSON object as its fields.
Doc make_doc(std::string id, std::string_view fields_json) {
  // Each member of the parsed object becomes one field with its key unchanged, so a key such as
  // "a.b" stays a single name.
  Doc doc;
  doc.id = std::move(id);
  Result<Json> fields = parse_json(fields_json);
  EXPECT_TRUE(fields.ok());
  for (auto& [k, v] : fields->as_object()) doc.fields[k] = v;
  return doc;
}

struct EvalCase {
  std::string filter;
  std::string fields;  // JSON object
  bool expected;
};

TEST(FilterExpr, EvaluatesAgainstDocuments) {
  // Every case runs against a document whose id is "doc-7", which the id cases compare with. An
  // absent field fails every positive predicate, including "= null" and "!=", and satisfies every
  // negated one and "is_null"; so absent and stored null differ for "=" but not for is_null.
  const EvalCase cases[] = {
      // Absent fields.
      {"missing != 1", "{}", false},
      {"missing = null", "{}", false},
      {"missing is_null", "{}", true},
      {"missing not is_null", "{}", false},
      {"missing in [1]", "{}", false},
      {"missing not in [1]", "{}", true},
      {"missing like 'a%'", "{}", false},
      {"missing not like 'a%'", "{}", true},
      {"missing contain_all []", "{}", false},
      {"missing not contain_all ['a']", "{}", true},
      {"missing has_prefix ''", "{}", false},
      {"missing not has_suffix 'x'", "{}", true},
      {"not missing = 1", "{}", true},
      // Numbers of every kind compare as doubles; no string/number conversion.
      {"price = 5", R"({"price": 5})", true},
      {"price = 5", R"({"price": 5.0})", true},
      {"price = -5", R"({"price": -5})", true},
      {"price = 5", R"({"price": "5"})", false},
      {"price != 5", R"({"price": "5"})", true},
      {"price = '5'", R"({"price": 5})", false},
      {"price >= 10", R"({"price": 10})", true},
      {"price > 10", R"({"price": 10.5})", true},
      {"price < -1", R"({"price": -3})", true},
      {"price <= 1", R"({"price": true})", false},
      {"x = -3.5", R"({"x": -3.5})", true},
      // Strings compare by bytes; a proper prefix sorts first.
      {"s > 'abc'", R"({"s": "abd"})", true},
      {"s > 'abc'", R"({"s": "abcd"})", true},
      {"s > 'abc'", R"({"s": "ab"})", false},
      {"s < '\u00e9'", R"({"s": "z"})", true},
      {"n > 'x'", R"({"n": 5})", false},
      {"s = 'Ab'", R"({"s": "ab"})", false},
      // Booleans and null.
      {"f = true", R"({"f": true})", true},
      {"f = true", R"({"f": 1})", false},
      {"f != false", R"({"f": true})", true},
      {"f > false", R"({"f": true})", false},
      {"z = null", R"({"z": null})", true},
      {"z != null", R"({"z": 0})", true},
      {"z is_null", R"({"z": null})", true},
      {"z is_null", R"({"z": 0})", false},
      {"z >= null", R"({"z": null})", false},
      // The id pseudo-field wins over a stored field named id.
      {"id = 'doc-7'", R"({"id": "other"})", true},
      {"id = 'other'", R"({"id": "other"})", false},
      {"id in ['a', 'doc-7']", "{}", true},
      {"id like 'doc-_'", "{}", true},
      {"id has_prefix 'doc'", "{}", true},
      {"id > 'doc-6'", "{}", true},
      {"id is_null", "{}", false},
      // Names are not split on '.'.
      {"a.b = 1", R"({"a.b": 1})", true},
      {"a.b = 1", R"({"a": {"b": 1}})", false},
      // in.
      {"tag in []", R"({"tag": "a"})", false},
      {"tag not in []", R"({"tag": "a"})", true},
      {"tag not in []", "{}", true},
      {"tag in [1, 'a']", R"({"tag": "a"})", true},
      {"tag in [null]", R"({"tag": null})", true},
      {"tag in ['a']", R"({"tag": ["a"]})", false},
      {"tag not in ['a']", R"({"tag": ["a"]})", true},
      {"tag not in [2]", R"({"tag": 2.0})", false},
      // contain_all.
      {"tags contain_all ['a', 'b']", R"({"tags": ["b", "c", "a"]})", true},
      {"tags contain_all ['a', 'd']", R"({"tags": ["a", "b"]})", false},
      {"tags contain_all ['a', 'a']", R"({"tags": ["a"]})", true},
      {"tags contain_all [1, true, null]", R"({"tags": [null, 1.0, true]})", true},
      {"tags contain_all []", R"({"tags": []})", true},
      {"tags contain_all []", R"({"tags": "ab"})", false},
      {"tags contain_all ['a']", R"({"tags": []})", false},
      {"tags contain_all ['a']", R"({"tags": [["a"]]})", false},
      {"tags not contain_all ['a']", R"({"tags": "a"})", true},
      {"tags not contain_all ['y']", R"({"tags": ["x", "y"]})", false},
      // like: whole-string match over scalar values, two star spellings, no escapes.
      {"name like 'a_c'", R"({"name": "abc"})", true},
      {"name like 'a_c'", R"({"name": "ac"})", false},
      {"name like 'a_c'", R"({"name": "abbc"})", false},
      {"name like 'a_c'", R"({"name": "a\u00e9c"})", true},
      {"name like '%'", R"({"name": ""})", true},
      {"name like '*'", R"({"name": "anything"})", true},
      {"name like ''", R"({"name": ""})", true},
      {"name like ''", R"({"name": "a"})", false},
      {"name like 'ab%'", R"({"name": "abc"})", true},
      {"name like '%bc'", R"({"name": "abcbc"})", true},
      {"name like 'a%b%c'", R"({"name": "aXbYbZc"})", true},
      {"name like 'a%b%c'", R"({"name": "aXcYb"})", false},
      {"name like '%a*%_'", R"({"name": "ba"})", false},
      {"name like '%a%*_'", R"({"name": "bab"})", true},
      {"name like 'A%'", R"({"name": "abc"})", false},
      {"name like '\\%'", R"({"name": "xyz"})", true},
      {"name like 'x'", R"({"name": 1})", false},
      {"name not like 'x'", R"({"name": 1})", true},
      {"name not like 'a%'", R"({"name": "abc"})", false},
      // has_prefix / has_suffix compare bytes.
      {"p has_prefix 'ab'", R"({"p": "abc"})", true},
      {"p has_prefix 'abcd'", R"({"p": "abc"})", false},
      {"p has_suffix ''", R"({"p": ""})", true},
      {"p has_suffix 'bc'", R"({"p": "abc"})", true},
      {"p not has_suffix 'bc'", R"({"p": "abc"})", false},
      {"p not has_prefix 'a'", R"({"p": ["a"]})", true},
      // Connectives short-circuit and nest.
      {"a = 1 and (b = 2 or not c = 3)", R"({"a": 1, "b": 0, "c": 4})", true},
      {"a = 1 and (b = 2 or not c = 3)", R"({"a": 1, "b": 0, "c": 3})", false},
      {"category = 'x' and price >= 10 and not tags contain_all ['y']",
       R"({"category": "x", "price": 12, "tags": ["z"]})", true},
  };
  // Each filter is parsed fresh; a parse failure hits ASSERT, which returns from the test body and
  // so ends the remaining cases too.
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.filter + " on " + c.fields);
    Result<FilterExpr> expr = parse_filter(c.filter);
    ASSERT_TRUE(expr.ok()) << expr.error().message;
    // The expected result is compared with matches() on a document built from the case's JSON.
    EXPECT_EQ(expr->matches(make_doc("doc-7", c.fields)), c.expected);
  }
}

// "f12", built with appends (operator+ on a literal trips a GCC 12 -Wrestrict false alarm).
std::string numbered(char prefix, int i) {
  // For example ('f', 12) gives "f12".
  std::string s(1, prefix);
  s += std::to_string(i);
  return s;
}

// The document grows one field per outer step up to 300 fields. After each insertion, every
// seventh field so far is looked up: "f<i> = i" must match, and "g<i> is_null" must match because
// no g field ever exists. For n = 20 that checks i = 0, 7 and 14.
TEST(FilterExpr, FindsEveryFieldOfDocumentsOfAnySize) {
  Doc doc;
  for (int n = 0; n < 300; ++n) {
    doc.fields[numbered('f', n)] = Json(n);
    for (int i = 0; i <= n; i += 7) {
      SCOPED_TRACE(numbered('f', i));
      // For i = 14 the texts are "f14 = 14" and "g14 is_null".
      Result<FilterExpr> hit = parse_filter(numbered('f', i).append(" = ") + std::to_string(i));
      Result<FilterExpr> miss = parse_filter(numbered('g', i).append(" is_null"));
      ASSERT_TRUE(hit.ok() && miss.ok());
      EXPECT_TRUE(hit->matches(doc));
      EXPECT_TRUE(miss->matches(doc));
    }
  }
}

TEST(FilterExpr, FieldValueReadsIdAndStoredFields) {
  // "id" returns the document id, not the stored field of that name; a stored null comes back as a
  // JSON null, while an absent name gives no value; "a" does not reach into "a.b".
  Doc doc = make_doc("d1", R"({"id": "stored", "a.b": [1], "n": null})");
  EXPECT_EQ(field_value(doc, "id"), Json("d1"));
  EXPECT_EQ(field_value(doc, "a.b"), Json(Json::Array{Json(1)}));
  EXPECT_EQ(field_value(doc, "n"), Json(nullptr));
  EXPECT_EQ(field_value(doc, "a"), std::nullopt);
}

}  // namespace
}  // namespace nimb
