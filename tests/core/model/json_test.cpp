// The JSON value type and codec: integer kinds, float forms, key order, duplicates, depth.
#include "model/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb {
namespace {

// Returns a null Json after recording the failure, so a test can go on checking other cases.
Json parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Json();
}

TEST(JsonKinds, IntegersAreUnsignedWhenNonNegativeWhateverTheSource) {
  // The same value 5 comes from four sources: an int, a uint64_t, an int64_t and parsed text.
  Json from_int(5), from_u64(uint64_t{5}), from_i64(int64_t{5}), parsed = parse_ok("5");
  for (const Json& j : {from_int, from_u64, from_i64, parsed}) {
    EXPECT_EQ(j.kind(), Json::Kind::kUnsigned);
    EXPECT_EQ(j, from_u64);
  }
  // Only negative integers are kSigned.
  EXPECT_EQ(Json(-5).kind(), Json::Kind::kSigned);
  EXPECT_EQ(parse_ok("-5"), Json(int64_t{-5}));
  // Each end of the integer range parses: the uint64_t maximum as unsigned, and the int64_t
  // minimum as signed.
  EXPECT_EQ(parse_ok("18446744073709551615"), Json(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(parse_ok("-9223372036854775808"), Json(std::numeric_limits<int64_t>::min()));
  // Equality compares kind as well as value, so the unsigned 5 differs from the float 5.0.
  EXPECT_NE(Json(5), Json(5.0));  // kinds differ
}

TEST(JsonKinds, OutOfRangeIntegersAreErrors) {
  // One past each limit, so parsing must fail rather than wrap around or turn the value into a
  // float.
  EXPECT_FALSE(parse_json("18446744073709551616").ok());
  EXPECT_FALSE(parse_json("-9223372036854775809").ok());
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWriterTest, FloatsAlwaysReadBackAsFloats) {
  // A float is always written with a '.' or an exponent, so 5.0 is not read back as an integer.
  // The sign of -0.0 is kept, exponents take a sign and at least two digits, and
  // 0.30000000000000004 keeps every digit the double needs to read back the same.
  const FloatCase cases[] = {
      {5.0, "5.0"},       {-0.0, "-0.0"},     {0.1, "0.1"},           {1e300, "1e+300"},
      {123456789.0, "123456789.0"}, {2.5e-8, "2.5e-08"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string text = json_to_string(Json(c.value));
    EXPECT_EQ(text, c.text);
    Json back = parse_ok(text);
    EXPECT_EQ(back.kind(), Json::Kind::kFloat) << text;
    // Comparing doubles exactly holds only because the text round-trips to the very same value.
    EXPECT_EQ(back.as_float(), c.value) << text;
  }
}

TEST(JsonWriterTest, Float32UsesShortestFloatForm) {
  std::string out;
  // A float is written in its shortest float form. The double widening of 0.1f would print many
  // more digits.
  append_f32(&out, 0.1f);
  EXPECT_EQ(out, "0.1");
  out.clear();
  append_f32(&out, 3.0f);
  EXPECT_EQ(out, "3.0");
  out.clear();
  append_f32(&out, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(out, "null");  // no JSON form; such values are rejected before they get here
}

TEST(JsonWriterTest, ObjectKeysInsideValuesAreSortedBytewise) {
  // Bytewise order puts the uppercase B before any lowercase key. The escaped key becomes
  // multi-byte UTF-8, whose lead byte is above every ASCII byte, so it sorts last.
  Json v = parse_ok(R"({"b":1,"a":2,"\u00e9":3,"B":4})");
  EXPECT_EQ(json_to_string(v), "{\"B\":4,\"a\":2,\"b\":1,\"\xC3\xA9\":3}");
  Json::Object o;
  o["type"] = 1;
  o["metric_type"] = 2;
  o["m"] = 16;
  // "m" is a prefix of "metric_type", so it sorts first. The output order follows the keys, not
  // the order they were inserted.
  EXPECT_EQ(json_to_string(Json(o)), R"({"m":16,"metric_type":2,"type":1})");
}

TEST(JsonWriterTest, PrettyFormUsesTwoSpaces) {
  Json v = parse_ok(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  // Two spaces per level, a space after each colon, and empty containers stay as {} and [] on one
  // line.
  EXPECT_EQ(json_to_string(v, true),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n"
            "  \"d\": []\n}");
  // The pretty form must parse back to a value equal to the original.
  EXPECT_EQ(parse_ok(json_to_string(v, true)), v);
}

TEST(JsonWriterTest, StringsEscapeControlCharacters) {
  // A literal with an embedded NUL would end the constructor's input early, so the NUL is appended
  // with push_back.
  std::string s("q\"b\\n\n\t\x01");
  s.push_back('\0');
  s += "\xE2\x82\xAC";
  std::string text = json_to_string(Json(s));
  EXPECT_EQ(text, "\"q\\\"b\\\\n\\n\\t\\u0001\\u0000\xE2\x82\xAC\"");
  EXPECT_EQ(parse_ok(text), Json(s));
}

TEST(JsonReaderTest, RoundTripKeepsEveryKind) {
  // Keys are already in byte order and 5.0 is in the writer's float form, so the compact output
  // must equal the input byte for byte.
  const char* text =
      R"({"arr":[null,true,false,0,-1,1.5,"s",[],{}],"big":18446744073709551615,"f":5.0})";
  Json v = parse_ok(text);
  EXPECT_EQ(json_to_string(v), text);
  // Despite its name, arr holds the first element of the "arr" array, which is the null.
  const Json& arr = v.find("arr")->as_array()[0];
  EXPECT_TRUE(arr.is_null());
  EXPECT_TRUE(v.find("f")->is_float());
}

TEST(JsonReaderTest, RejectsDuplicateKeysAndMalformedText) {
  // Duplicate keys are refused even when nested or carrying equal values. The other inputs are an
  // unclosed object, a trailing comma, a truncated literal, an unknown escape, a number beyond the
  // double range and empty text.
  for (const char* bad : {R"({"a":1,"a":2})", R"({"x":{"a":1,"a":1}})", "{", "[1,]", "nul",
                          "\"\\x\"", "1e999", ""}) {
    EXPECT_FALSE(parse_json(bad).ok()) << bad;
  }
}

TEST(JsonReaderTest, NestingIsBounded) {
  // Five levels past kMaxJsonDepth must fail with a message that mentions nesting.
  std::string deep(kMaxJsonDepth + 5, '[');
  deep += std::string(kMaxJsonDepth + 5, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("nested"), std::string::npos);
  // One level under the limit must still parse, so the bound lies between these two depths.
  std::string ok(kMaxJsonDepth - 1, '[');
  ok += std::string(kMaxJsonDepth - 1, ']');
  EXPECT_TRUE(parse_json(ok).ok());
}

TEST(RecordFieldsTest, RequiredDuplicateAndUnknownKeys) {
  // The unknown key "zz" is not an error. read looks only for the names it is given.
  auto dom = parse_json_dom(R"({"a":1,"zz":2})");
  ASSERT_TRUE(dom.ok());
  auto r = RecordFields::read(*dom, {"a", "b"});
  ASSERT_TRUE(r.ok());
  // required takes an index into the name list given to read: 0 is "a" and 1 is "b".
  EXPECT_TRUE(r->required(0).ok());
  auto missing = r->required(1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `b`");

  auto dup = parse_json_dom(R"({"a":1,"a":2})");
  // Duplicates are caught by read itself, before any field is asked for.
  auto d = RecordFields::read(*dup, {"a"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "duplicate field `a`");
}

}  // namespace
}  // namespace nimb
