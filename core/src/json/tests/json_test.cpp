/*
 * Exercises JSON reading and writing through the public calls alone. Texts go through parse into a
 * Value tree, and a small record reader built on Object and QV_TRY turns trees into a struct, so a
 * fault from either stage comes back as one error string. Many expectations spell that string out
 * with its line and column, so a change of wording or of place counting shows up here. Other tests
 * free the parsed tree and go on reading a copy, which must own its nodes and texts.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace json = quorvina::core::json;

namespace {

struct Rec {
  std::uint32_t a;
  std::int32_t b;
  std::string c;
};

// The first failing QV_TRY returns, so faults surface in the order object, a, b, c: a text lacking
// both a and c reports only a. The fallback 7 is for an absent b; a null b is still read as an i32
// and fails.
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
  // In the first row the second key fills columns 8 to 10, so its closing quote gives 10. A
  // missing key has no place of its own and takes the end of its object, column 8. 3.0 is refused
  // like 1.5: a number written with a point is a float whatever its value. 4294967296 is 2^32 and
  // 2147483648 is 2^31, each one past the largest value of its type.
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
  // The sv suffix keeps the length, so the NUL is part of the text. It counts neither as the end
  // of input nor as whitespace: after two braces and a space it is the trailing character at
  // column 4.
  EXPECT_EQ(json::parse("{} \0junk"sv).error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(json::parse("{\"a\":\0}"sv).error().substr(0, 6), "syntax");
  // A byte order mark is not skipped; its first byte is already the fault.
  EXPECT_EQ(json::parse("\xEF\xBB\xBF{}"sv).error(), "expected value at line 1 column 1");
  auto ok = json::parse(" \n{\"a\" : [1, 2.5, \"s\"]}\n ");
  ASSERT_TRUE(ok) << ok.error();
}

// A syntax fault names the fault and its place, never the text around it: that text may be a password.
TEST(StrictJson, SyntaxFaultsQuoteNothingOfTheText) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Columns here count bytes of the text. The bracket, the quote and the eight letters fill
  // columns 1 to 10, so a bad byte right after them is at 11. The surrogate escape fills 11 to 16,
  // and the fault falls on 17, where its second half had to begin. The last row's string holds
  // words like those of the parser's own message, which must not let any of the text through.
  const Case cases[] = {
      {"lone surrogate escape", R"(["SECRETpw\ud800"])",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF at line 1 column 17"},
      {"raw control byte", "[\"SECRETpw\x01\"]",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped "
       "to \\u0001 at line 1 column 11"},
      {"invalid UTF-8 byte", "[\"SECRETpw\xff\"]",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 11"},
      {"string never closed", "[\"SECRETpw",
       "syntax error while parsing value - invalid string: missing "
       "closing quote at line 1 column 10"},
      {"bad key string", "{\"SECRETpw\x02\":1}",
       "syntax error while parsing object key - invalid string: control character U+0002 (STX) must be "
       "escaped to \\u0002; expected string literal at line 1 column 11"},
      {"excerpt that mimics the tail", "[\"SECRETpw'; expected end of input\x01",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped "
       "to \\u0001 at line 1 column 35"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << c.what;
  }
}

// A secret text of the wrong type is told by its kind alone.
TEST(StrictJson, ASecretOfTheWrongTypeIsToldByItsKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"774102938411", "invalid type: integer, expected a string at line 1 column 11"},
      {"-0.5", "invalid type: floating point, expected a string at line 1 column 3"},
      {"true", "invalid type: boolean, expected a string at line 1 column 4"},
      {"[\"SECRET\"]", "invalid type: sequence, expected a string at line 1 column 10"},
      {"{\"SECRET\":1}", "invalid type: map, expected a string at line 1 column 12"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
  };
  for (const auto& [text, error] : cases) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error();
    auto r = json::secret_text(*v);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  auto ok = json::parse(R"("pw \u00e9")");
  ASSERT_TRUE(ok);
  // The JSON escape in the raw literal comes back decoded, as the UTF-8 bytes of the character.
  EXPECT_EQ(json::secret_text(*ok), "pw \u00e9");
}

TEST(StrictJson, IntegerRangesAtTheirLimits) {
  // The first number is 2^64 - 1, which fits u64 but must be refused as i64 rather than wrap to
  // -1. The second is -2^63, the lowest i64. 255 and 256 lie on either side of the u8 limit.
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
  // Ordered keeps z first, as inserted, while Json below sorts a before z. The lone byte 0xff
  // there becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(json::dump(rec), R"({"z":1,"tilt":0.0,"bad":null,"inf":null})");
  json::Json value;
  value["z"] = 1;
  value["a"] = "\xff";
  EXPECT_EQ(json::dump(value), "{\"a\":\"\xEF\xBF\xBD\",\"z\":1}");
}

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Arrays nested `depth` deep around 1, and objects {"a": ...} nested as deep.
std::string nested_arrays(std::size_t depth) {
  return repeat("[", depth) + "1" + repeat("]", depth);
}
std::string nested_objects(std::size_t depth) {
  return repeat(R"({"a":)", depth) + "1" + repeat("}", depth);
}

}  // namespace

TEST(StrictJson, NestingDeeperThanTheBoundIsRefusedWhereItGoesTooDeep) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {repeat("[", 265'000), "recursion limit exceeded at line 1 column 513"},
      {nested_arrays(265'000), "recursion limit exceeded at line 1 column 513"},
      {repeat(R"({"a":)", 265'000), "recursion limit exceeded at line 1 column 2561"},
      {nested_objects(265'000), "recursion limit exceeded at line 1 column 2561"},
      {nested_arrays(json::kMaxDepth + 1), "recursion limit exceeded at line 1 column 513"},
      {nested_objects(json::kMaxDepth + 1), "recursion limit exceeded at line 1 column 2561"},
      {"[\n" + repeat(R"([{"a":)", 256), "recursion limit exceeded at line 2 column 1532"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 40);
  }
}

TEST(StrictJson, NestingAtTheBoundIsReadAndEveryWalkOverItFitsInASmallStack) {
  for (const std::string& text : {nested_arrays(json::kMaxDepth), nested_objects(json::kMaxDepth)}) {
    // The walks that follow a tree's depth: copying, conversion, writing, comparing and freeing, on a
    // thread with one MiB of stack (an eighth of a thread's usual stack; enough under the sanitizers too).
    bool done = false;
    // A failed ASSERT returns only from this lambda, so done, set as its last step, tells the test
    // that every walk was completed.
    auto walks = [&] {
      auto v = json::parse(text);
      ASSERT_TRUE(v) << v.error();
      json::Value copy = *v;
      // Frees the parsed tree, so the steps below read nothing but the copy.
      v = json::Value();
      const nlohmann::json tree = json::to_nlohmann(copy);
      EXPECT_EQ(json::dump(tree), text);
      EXPECT_EQ(tree, nlohmann::json::parse(text));
      const json::Value* inner = &copy;
      for (std::size_t depth = 0; depth < json::kMaxDepth; ++depth)
        inner = inner->is_array() ? &inner->items()[0] : inner->find("a");
      ASSERT_TRUE(inner && inner->is_integer());
      // The text's only 1 is the innermost value; find counts from 0 and columns from 1.
      EXPECT_EQ(json::at(*inner), " at line 1 column " + std::to_string(text.find('1') + 1));
      done = true;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_t thread;
    // pthread_create takes a plain function, so this captureless lambda receives walks by pointer.
    // The join below keeps walks and what it captures alive until the thread ends.
    auto run = [](void* f) -> void* {
      (*static_cast<decltype(walks)*>(f))();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &walks), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(done);
  }
}

TEST(StrictJson, StringsAndKeysOfEveryLengthReadBackAndCopiesStandAlone) {
  // Seven bytes are the longest text held in place and eight the shortest in a heap block. The
  // explicit length 2 keeps the NUL and the x after it.
  const std::string texts[] = {
      "", "a", "1234567", "12345678", std::string(300, 'z'), std::string("\0x", 2), "ñandú"};
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& t : texts) expected[t] = t;
  auto v = json::parse(json::dump(expected));
  ASSERT_TRUE(v) << v.error();
  json::Value copy = *v;
  // Replacing the parsed tree releases its heap blocks; a copy that shared them would now read
  // freed memory.
  v = json::parse("[]").value();
  ASSERT_EQ(copy.members().size(), std::size(texts));
  for (const auto& t : texts) {
    const json::Value* f = copy.find(t);
    ASSERT_TRUE(f) << t;
    EXPECT_EQ(f->string(), t);
  }
  for (const auto& [key, value] : copy.members()) EXPECT_EQ(key, value.string());
  EXPECT_EQ(json::to_nlohmann(copy), expected);
  EXPECT_TRUE(v->items().empty());
  EXPECT_TRUE(json::parse("{}")->members().empty());
}

TEST(StrictJson, RepeatedKeysAreFoundInObjectsOfAnySize) {
  // Sizes start at 2 because k1 must already be there to be repeated, and 15, 16 and 17 lie around
  // a power of two.
  for (std::size_t members : {2u, 15u, 16u, 17u, 200u}) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i)
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    auto ok = json::parse(text.substr(0, text.size() - 1) + "}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->members().size(), members);
    EXPECT_EQ(ok->find("k" + std::to_string(members - 1))->uint_value(), members - 1);
    // text still ends in a comma, so the repeated key can follow directly. After its closing quote
    // come three characters, :0}, hence size - 3: with two members the text has 22 characters and
    // the column is 19.
    const std::string repeated = text + "\"k1\":0}";
    EXPECT_EQ(json::parse(repeated).error(),
              "duplicate field `k1` at line 1 column " + std::to_string(repeated.size() - 3));
  }
}
