// Calling conventions: header reading, argument errors, raw bodies and percent-decoding.
#include "host/command.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/utf8.hpp"
#include "support/case_names.hpp"

namespace quorvina::host {
namespace {

// Checks how the parts of a command call are read: percent-encoded text, headers, JSON arguments
// and raw bodies. Two tables feed parameterized tests, so a further rule is mostly a further row,
// named after its index and input. The lossy UTF-8 test shows the other treatment of bad bytes,
// replacement where the decoder gives an error. The remaining tests fill a Call by hand and
// compare the error texts literally, so a reworded message fails here.
struct DecodeCase {
  std::string input;
  std::string output;  // when `error` is empty
  std::string error;
};

class PercentDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecode, Table) {
  const auto& c = GetParam();
  auto r = percent_decode(c.input);
  // An empty error marks a row that expects success; in the other rows output is not looked at.
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.output);
  } else {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
}

// UTF-8 is checked in two places. The two bytes after a "%" must be valid text before they are
// read as a number, so the index 1 for "%a\xC3\xA9" counts within the pair "a\xC3"; in the input
// that byte stands at 2. The decoded bytes are checked too: "incomplete" means the text ended
// inside a character that could still have become valid, as E2 82, while "invalid" gives the
// length of the start that a wrong byte broke off, 2 for E2 82 followed by "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecode,
    ::testing::Values(
        DecodeCase{"", "", ""},                                                // empty gives empty
        DecodeCase{"plain/path.qvd", "plain/path.qvd", ""},                    // nothing to decode
        DecodeCase{"%3A%5C%20", ":\\ ", ""},                                   // colon, backslash, blank
        DecodeCase{"%2f%2F", "//", ""},                                        // either letter case
        DecodeCase{"a+b", "a+b", ""},                                          // "+" is not a space
        DecodeCase{"ab%", "ab%", ""},                                          // "%" last: copied
        DecodeCase{"ab%4", "ab%4", ""},                                        // "%" second to last: copied
        DecodeCase{"%", "%", ""},                                              //
        DecodeCase{"%4", "%4", ""},                                            //
        DecodeCase{"%zz", "", "invalid digit found in string"},                // not hexadecimal
        DecodeCase{"%4g", "", "invalid digit found in string"},                //
        DecodeCase{"%-1", "", "invalid digit found in string"},                // no sign but "+"
        DecodeCase{"%++", "", "invalid digit found in string"},                // one "+" only
        DecodeCase{"% 1", "", "invalid digit found in string"},                // no blanks
        DecodeCase{"%%41", "", "invalid digit found in string"},               // "%4" is not a number
        DecodeCase{"%+F", "\x0F", ""},                                         // plus sign and one digit
        DecodeCase{"%+7x", "\x07x", ""},                                       //
        DecodeCase{"%41%42c", "ABc", ""},                                      //
        DecodeCase{"%00", std::string(1, '\0'), ""},                           // NUL is valid UTF-8
        DecodeCase{"%C3%A9", "\xC3\xA9", ""},                                  // a whole two-byte character
        DecodeCase{"%E2%82%AC", "\xE2\x82\xAC", ""},                           // three bytes
        DecodeCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80", ""},                    // four bytes
        DecodeCase{"%C3", "", "incomplete utf-8 byte sequence from index 0"},  // a lead byte alone
        DecodeCase{"ab%E2%82", "", "incomplete utf-8 byte sequence from index 2"},
        DecodeCase{"%C3x", "", "invalid utf-8 sequence of 1 bytes from index 0"},
        DecodeCase{"x%A9", "", "invalid utf-8 sequence of 1 bytes from index 1"},  // a lone continuation
        DecodeCase{"%FF", "", "invalid utf-8 sequence of 1 bytes from index 0"},
        DecodeCase{"%C0%80", "", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        DecodeCase{"%E0%80%80", "", "invalid utf-8 sequence of 1 bytes from index 0"},
        DecodeCase{"%ED%A0%80", "", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        DecodeCase{"%E2%82x", "", "invalid utf-8 sequence of 2 bytes from index 0"},
        DecodeCase{"%F0%9F%98x", "", "invalid utf-8 sequence of 3 bytes from index 0"},
        DecodeCase{"%F4%90%80%80", "", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
        DecodeCase{"%E0%80", "", "invalid utf-8 sequence of 1 bytes from index 0"},  // bad second, then end
        DecodeCase{"%E0%A0", "", "incomplete utf-8 byte sequence from index 0"},
        // Escape bytes that are not UTF-8 themselves (the page never sends these; headers are ASCII).
        DecodeCase{"%\xC3\xA9", "", "invalid digit found in string"},  // one character, not a digit
        DecodeCase{"%\xC3x", "", "invalid utf-8 sequence of 1 bytes from index 0"},
        DecodeCase{"%a\xC3\xA9", "", "incomplete utf-8 byte sequence from index 1"},
        DecodeCase{"%a\xA9", "", "invalid utf-8 sequence of 1 bytes from index 1"},
        DecodeCase{"\xC3\xA9%41",
                   "\xC3\xA9"
                   "A",
                   ""},  // copied bytes pass through
        DecodeCase{"\xFF%41", "", "invalid utf-8 sequence of 1 bytes from index 0"}),
    [](const auto& info) { return quorvina::testing::case_name(info.index, info.param.input); });

// The replacement is U+FFFD, the bytes EF BF BD. The literals are split before "b" because a hex
// escape takes in the hex digits that follow it: "\xFFb" would be a single escape.
TEST(Utf8, LossyReplacesEachBadSequence) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");  // one replacement for the 2-byte start
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  // C0 can start no valid character, so it is replaced alone; 80 is then a continuation byte with
  // no start and gets a replacement of its own.
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

struct HeaderCase {
  std::string value;
  bool counts;
};

class HeaderText : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderText, OnlyVisibleAsciiAndTabsCount) {
  Headers h;
  // Added and read in different letter case, so each row also needs a lookup that ignores the case
  // of names.
  h.add("X-Path", GetParam().value);
  auto v = h.text("x-path");
  EXPECT_EQ(v.has_value(), GetParam().counts) << GetParam().value;
  if (GetParam().counts) {
    EXPECT_EQ(*v, GetParam().value);
  }
}

// The rows stand on both sides of the limits: blank (0x20) and "~" (0x7E) count, 0x1F and 0x7F do
// not. Tab counts although it is a control character, and an empty value is still a value. The NUL
// row gives its length, 3, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderText,
    ::testing::Values(HeaderCase{"", true}, HeaderCase{"/a/b%20c.qvd", true}, HeaderCase{" ~!", true},
                      HeaderCase{"a\tb", true}, HeaderCase{"caf\xC3\xA9", false}, HeaderCase{"a\x7F", false},
                      HeaderCase{"a\nb", false}, HeaderCase{"a\rb", false},
                      HeaderCase{std::string("a\0b", 3), false}, HeaderCase{"\x1F", false}),
    [](const auto& info) { return quorvina::testing::case_name(info.index, info.param.value); });

TEST(Headers, NamesIgnoreCaseAndMissingOnesFail) {
  Call call;
  call.headers.add("X-Width", "12");
  EXPECT_EQ(header(call, "x-width").value(), "12");
  EXPECT_EQ(header(call, "X-WIDTH").value(), "12");
  EXPECT_EQ(header(call, "x-height").error(), "Falta x-height");
  EXPECT_EQ(header(call, "x-tab").error(), "Falta x-tab");
  // A header that is there but cannot be read as text gives the same error as a missing one.
  call.headers.add("x-tab", "\xC3\xA9");
  EXPECT_EQ(header(call, "x-tab").error(), "Falta x-tab");
}

TEST(Arguments, ErrorsNameTheCommandAndTheKey) {
  Call call;
  call.name = "read_file";
  call.is_json = true;
  call.args = json::parse(R"({"path": 5, "other": "x"})").value();
  auto mistyped = arg<std::string>(call, "path");
  ASSERT_FALSE(mistyped);
  // With position 0, rfind can match only at the start, so this is a starts-with test; the end of
  // the message is left open.
  EXPECT_EQ(
      mistyped.error().rfind("invalid args `path` for command `read_file`: invalid type: integer `5`", 0), 0u)
      << mistyped.error();
  auto missing = arg<std::string>(call, "name");
  EXPECT_EQ(missing.error(),
            "invalid args `name` for command `read_file`: command read_file missing required key name");
  EXPECT_EQ(arg<std::string>(call, "other").value(), "x");

  // A call with a bytes payload has no arguments to search: arg says so instead of reporting a
  // missing key, and find_arg gives a null pointer, which a caller has to expect.
  Call bytes;
  bytes.name = "read_file";
  bytes.body = "abc";
  EXPECT_EQ(arg<std::string>(bytes, "path").error(),
            "invalid args `path` for command `read_file`: command read_file received a bytes payload");
  EXPECT_EQ(find_arg(bytes, "path"), nullptr);
}

TEST(RawBody, JsonIsRefused) {
  Call json_call;
  json_call.is_json = true;
  json_call.args = json::parse("{}").value();
  EXPECT_EQ(raw_body(json_call).error(), "Se esperaban datos binarios");
  Call raw;
  // The length is given because the first byte is NUL; without it the string would be empty.
  raw.body = std::string("\0\1\2", 3);
  auto body = raw_body(raw);
  ASSERT_TRUE(body);
  // The result points into the call, so it can be used only while that Call lives.
  EXPECT_EQ(*body, &raw.body);  // the call's own bytes, not a copy
}

}  // namespace
}  // namespace quorvina::host
