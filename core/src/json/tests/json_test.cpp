#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = quorvina::core::json;

namespace {

struct Rec {
  std::uint32_t a;
  std::int32_t b;
  std::string c;
};

json::Result<Rec> read_rec(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "Rec"));
  QV_TRY(a, o.req<std::uint32_t>("a"));
  QV_TRY(b, o.opt<std::int32_t>("b", 7));
  QV_TRY(c, o.req<std::string>("c"));
  return Rec{a, b, c};
}

json::Result<Rec> read_text(std::string_view text) {
  QV_TRY(v, json::parse(text));
  return read_rec(v);
}

}  // namespace

TEST(StrictJson, ReadsKeysInAnyOrderSkippingUnknownOnes) {
  auto r = read_text(R"({"c":"x","zz":[1,{"q":null}],"a":4})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->a, 4u);
  EXPECT_EQ(r->b, 7);
  EXPECT_EQ(r->c, "x");
}

TEST(StrictJson, FaultsAreDescribedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2,"c":""})", "duplicate field `a` at line 1 column 10"},
      {R"({"c":""})", "missing field `a` at line 1 column 8"},
      {"{\"a\":1.5,\"c\":\"\"}", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"{\"a\":3.0,\"c\":\"\"}", "invalid type: floating point `3.0`, expected u32 at line 1 column 8"},
      {"{\"a\":-1,\"c\":\"\"}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{\"a\":4294967296,\"c\":\"\"}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"{\"a\":1,\"b\":2147483648,\"c\":\"\"}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 21"},
      {"{\"a\":1,\n\"c\":true}", "invalid type: boolean `true`, expected a string at line 2 column 8"},
      {"[1]", "invalid type: sequence, expected struct Rec at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(StrictJson, SyntaxFaultsCarryTheParsersPlace) {
  for (const char* text : {"", "{", "{\"a\":1} x", "{'a':1}", "nul"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  using namespace std::string_view_literals;
  EXPECT_EQ(json::parse("{} \0junk"sv).error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(json::parse("{\"a\":\0}"sv).error().substr(0, 6), "syntax");
  EXPECT_EQ(json::parse("\xEF\xBB\xBF{}"sv).error(), "expected value at line 1 column 1");
  auto ok = json::parse(" \n{\"a\" : [1, 2.5, \"s\"]}\n ");
  ASSERT_TRUE(ok) << ok.error();
}

TEST(StrictJson, IntegerRangesAtTheirLimits) {
  auto v = json::parse("[18446744073709551615, -9223372036854775808, 255, 256]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*json::as<std::uint64_t>(v->items()[0]), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(json::as<std::int64_t>(v->items()[0]));
  EXPECT_EQ(*json::as<std::int64_t>(v->items()[1]), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*json::as<std::uint8_t>(v->items()[2]), 255);
  EXPECT_FALSE(json::as<std::uint8_t>(v->items()[3]));
  EXPECT_EQ(*json::as<double>(v->items()[2]), 255.0);
}

TEST(JsonWriter, CompactWithNullForNonFiniteAndFloatsKeepTheirPoint) {
  json::Ordered rec;
  rec["z"] = 1;
  rec["tilt"] = 0.0;
  rec["bad"] = std::numeric_limits<double>::quiet_NaN();
  rec["inf"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::dump(rec), R"({"z":1,"tilt":0.0,"bad":null,"inf":null})");
  json::Json value;
  value["z"] = 1;
  value["a"] = "\xff";
  EXPECT_EQ(json::dump(value), "{\"a\":\"\xEF\xBF\xBD\",\"z\":1}");
}
