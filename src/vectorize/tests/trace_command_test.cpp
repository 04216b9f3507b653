// trace_image: header and body checks in their order, the options record in both forms, and the answer.
#include "vectorize/trace_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "host/app.hpp"
#include "host/tests/support.hpp"
#include "support/trace_options.hpp"

namespace quorvina::vectorize {
namespace {

using namespace host;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the registered trace_image command from request to answer: a Request becomes a Call, the
// first entry of trace_commands() runs it, and the Result is read either as an error text or as
// SVG taken out of a JSON string. Many cases start from the valid request that pixels() builds and
// spoil one part of it, so the error shows which check stopped it. The options reader is also
// called directly where parsed values or the wording of its messages matter.
constexpr const char* kOptions =
    R"({"binary":true,"colorPrecision":6,"layerDifference":16,"filterSpeckle":4,"cornerThreshold":60,)"
    R"("lengthThreshold":4.0,"spliceThreshold":45})";

struct Request {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool json = false;
};

// Builds a request that passes the size checks: opaque white, exactly w * h * 4 bytes. Tests
// replace values by position, so the order must stay width, height, options (headers[0] to
// headers[2]). The options are percent-encoded here, so callers pass plain JSON.
Request pixels(std::uint64_t w, std::uint64_t h, std::string options = kOptions) {
  Request r;
  r.headers = {{"x-width", std::to_string(w)},
               {"x-height", std::to_string(h)},
               {"x-options", quorvina::testing::percent_encode(options)}};
  r.body.assign(w * h * 4, '\xff');
  return r;
}

// GoogleTest constructs the fixture anew for each test, so no state in `app` carries over from one
// test to the next.
struct TraceCommand : ::testing::Test {
  host::testing::TestApp app;

  Result<Reply> run(const Request& r) {
    Call call;
    call.name = "trace_image";
    // A call carries either JSON arguments or raw bytes. When `json` is set the body is not
    // copied, so such a case can only test what is checked before the pixels are needed.
    call.is_json = r.json;
    if (r.json)
      call.args = *core::json::parse("{}");
    else
      call.body = r.body;
    for (const auto& [k, v] : r.headers) call.headers.add(k, v);
    const Command& command = trace_commands()[0];
    return command.run(call, app);
  }
  // On unexpected success this records a failure and returns a marker text, so the caller's
  // comparison also fails readably and error() is not asked of a result that holds a value.
  std::string error(const Request& r) {
    auto got = run(r);
    EXPECT_FALSE(got.has_value());
    return got ? std::string("<success>") : got.error();
  }
  // The answer is a JSON string literal, so parsing it turns the escaped quotes and line feeds
  // back into plain SVG text. A failed run gives "" after recording the failure.
  std::string svg(const Request& r) {
    auto got = run(r);
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got) return "";
    EXPECT_EQ(got->kind, Reply::Kind::Json);
    return nlohmann::json::parse(got->data).get<std::string>();
  }
};

TEST_F(TraceCommand, IsListedOnTheBlockingPool) {
  ASSERT_EQ(trace_commands().size(), 1u);
  EXPECT_EQ(trace_commands()[0].name, "trace_image");
  EXPECT_EQ(trace_commands()[0].runs, Runs::Blocking);
}

// An accepted header is recognised by the next check failing: the value parses, then the empty
// body does not match the size. The last two values are 2^64 - 1, the largest that fits, and 2^64,
// which must be refused rather than wrap to 0.
TEST_F(TraceCommand, SizeHeadersAreUnsignedDecimals) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {{"+640", true},
               {"640", true},
               {"0640", true},
               {"-640", false},
               {"64.0", false},
               {"", false},
               {"6 40", false},
               {" 640", false},
               {"640 ", false},
               {"+", false},
               {"++640", false},
               {"0x10", false},
               {"18446744073709551615", true},
               {"18446744073709551616", false}};
  for (const auto& c : cases) {
    for (const char* name : {"x-width", "x-height"}) {
      Request r = pixels(640, 640);
      // Without this, the plain 640 cases would match their body and be traced, and no size error
      // would show that the header was read.
      r.body.clear();
      for (auto& [k, v] : r.headers)
        if (k == name) v = c.value;
      std::string e = error(r);
      std::string bad = std::string(name) == "x-width" ? "Ancho inválido" : "Alto inválido";
      if (c.valid)
        EXPECT_EQ(e, "La imagen no tiene el tamaño indicado") << name << " " << c.value;
      else
        EXPECT_EQ(e, bad) << name << " '" << c.value << "'";
    }
  }
  EXPECT_EQ(read_decimal("+640"), 640u);
}

// Several cases are wrong in more than one place, and the expected text belongs to the earliest
// check: width, height, options, then the kind of body. For example, "%zz" is sent as a JSON call,
// yet the bad escape is reported and not the missing binary data. Values with non-ASCII or control
// bytes other than tab count as absent.
TEST_F(TraceCommand, MissingHeadersAndTheirOrder) {
  Request r = pixels(2, 2);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool json;
    const char* error;
  } cases[] = {
      {{}, false, "Falta x-width"},
      {{{"x-width", "2\xc3\xa9"}, {"x-height", "2"}, {"x-options", "{}"}}, false, "Falta x-width"},
      {{{"x-width", "2\x01"}, {"x-height", "2"}, {"x-options", "{}"}}, false, "Falta x-width"},
      {{{"x-width", "2\t"}, {"x-height", "x"}}, false, "Ancho inválido"},  // a tab counts as text
      {{{"x-width", "two"}}, false, "Ancho inválido"},                     // width before height
      {{{"X-Width", "2"}}, false, "Falta x-height"},                       // names in any case
      {{{"x-width", "2"}, {"x-height", "tall"}}, false, "Alto inválido"},
      {{{"x-width", "2"}, {"x-height", "2"}}, false, "Falta x-options"},
      {{{"x-width", "2"}, {"x-height", "2"}, {"x-options", "%zz"}}, true, "invalid digit found in string"},
      {{{"x-width", "2"}, {"x-height", "2"}, {"x-options", "%C3"}},
       false,
       "incomplete utf-8 byte sequence from index 0"},
      {{{"x-width", "2"}, {"x-height", "2"}, {"x-options", quorvina::testing::percent_encode(kOptions)}},
       true,
       "Se esperaban datos binarios"},
  };
  for (const auto& c : cases) {
    Request q;
    q.headers = c.headers;
    q.json = c.json;
    // These 16 bytes fit a 2 by 2 image, so in the cases that give that size a length mismatch
    // cannot be the cause of the error.
    q.body = r.body;
    EXPECT_EQ(error(q), c.error);
  }
  // an empty x-options value is read as the empty text
  Request empty = pixels(2, 2);
  // Index 2 is x-options. A parser position in the message shows that the empty value reached the
  // JSON reader instead of being reported as a missing header.
  empty.headers[2].second = "";
  EXPECT_THAT(error(empty), HasSubstr(" at line "));
}

TEST_F(TraceCommand, BodyMustHoldWidthTimesHeightTimesFourBytes) {
  Request r = pixels(5, 3);
  EXPECT_TRUE(run(r).has_value());
  for (int delta : {-1, 1}) {
    Request q = pixels(5, 3);
    // The valid body is 5 * 3 * 4 = 60 bytes, so this tries 59 and 61. Adding -1 to the unsigned
    // size wraps round to one less, as intended.
    q.body.resize(q.body.size() + delta, '\xff');
    EXPECT_EQ(error(q), "La imagen no tiene el tamaño indicado");
  }
  // products past the 64-bit range never match, whatever the body
  for (auto [w, h] : {std::pair<const char*, const char*>{"4294967296", "4294967296"},
                      {"4611686018427387904", "1"},
                      {"18446744073709551615", "18446744073709551615"}}) {
    Request q = pixels(1, 1);
    q.headers[0].second = w;
    q.headers[1].second = h;
    // An empty body is what wrapped arithmetic would accept: 2^32 * 2^32 and 2^62 * 1 * 4 both
    // come to 0 modulo 2^64.
    q.body.clear();
    EXPECT_EQ(error(q), "La imagen no tiene el tamaño indicado");
  }
  // Zero width needs zero bytes, so the empty body matches and an SVG without area is a valid
  // answer.
  Request zero = pixels(0, 7);
  EXPECT_THAT(svg(zero), HasSubstr(R"x(width="0" height="7">)x"));
}

TEST_F(TraceCommand, OptionsAsObjectOrSevenElementArray) {
  auto object = read_trace_options(kOptions);
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (TraceOptions{true, 6, 16, 4, 60, 4.0, 45}));
  auto array = read_trace_options(R"([false, 8, 0, 0, -30, 4, 90])");
  // The array form has no names, so position decides; the order is that of the keys in kOptions.
  // The integer 4 is accepted for the floating-point length threshold, and a negative corner
  // threshold is allowed.
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (TraceOptions{false, 8, 0, 0, -30, 4.0, 90}));
  // other keys are ignored, keys in any order
  auto extra = read_trace_options(
      R"({"maxColors": 8, "spliceThreshold":45,"binary":false,"colorPrecision":6,"layerDifference":16,)"
      R"("filterSpeckle":4,"cornerThreshold":60,"lengthThreshold":3.5, "mode": {"x": [1]}})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->lengthThreshold, 3.5);
}

TEST_F(TraceCommand, OptionsFailuresNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;  // each in the message
  } cases[] = {
      {R"({"binary":true,"colorPrecision":6,"layerDifference":16,"filterSpeckle":4,"cornerThreshold":60,)"
       R"("lengthThreshold":4.0})",
       {"missing field `spliceThreshold`", " at line 1 column "}},
      {R"({"binary":true,"colorPrecision":6,"layerDifference":16,"filterSpeckle":4,"cornerThreshold":60.5,)"
       R"("lengthThreshold":4.0,"spliceThreshold":45})",
       {"invalid type", "60.5", "i32", " at line 1 column "}},
      {R"([true, 6, 16, 4, 60, 4])",
       {"invalid length 6, expected struct TraceOptions with 7 elements", " at line "}},
      {R"([true, 6, 16, 4, 60, 4, 45, 1])", {"invalid length 8", " at line "}},
      {R"([true, 6, 16, -4, 60, 4, 45])", {"invalid value", "-4", "u64", " at line "}},
      {R"([true, 6.0, 16, 4, 60, 4, 45])", {"i32", " at line "}},
      {R"([true, 2147483648, 16, 4, 60, 4, 45])", {"invalid value", "i32"}},
      {R"([1, 6, 16, 4, 60, 4, 45])", {"invalid type", "a boolean"}},
      {R"([true, 6, 16, 4, 60, "4", 45])", {"invalid type", "f64"}},
      {R"("binary")", {"invalid type", "expected struct TraceOptions", " at line "}},
      {R"(null)", {"expected struct TraceOptions"}},
      {"{\"binary\":true,\n\"binary\":false}", {"duplicate field `binary`", " at line 2 column "}},
      {R"({"binary":true)", {" at line 1 column "}},
      {"", {" at line "}},
  };
  for (const auto& c : cases) {
    auto r = read_trace_options(c.text);
    // Must stop the test here, since the loop below reads error(), which a successful result does
    // not have.
    ASSERT_FALSE(r) << c.text;
    for (const auto& part : c.parts) EXPECT_THAT(r.error(), HasSubstr(part)) << c.text;
  }
  // the reader's failure is the command's failure
  EXPECT_THAT(error(pixels(1, 1, R"({"binary":true})")), StartsWith("missing field `colorPrecision`"));
}

TEST_F(TraceCommand, OptionValuesAtTheirExtremesTraceSafely) {
  const quorvina::testing::TracePicture picture;
  for (const std::string& options : quorvina::testing::extreme_trace_options()) {
    Request r = pixels(picture.kWidth, picture.kHeight, options);
    // Replaces the white filler, so the picture has to hold exactly kWidth * kHeight * 4 bytes to
    // get past the size check.
    r.body = picture.rgba;
    const std::string text = svg(r);
    EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << options;
    EXPECT_TRUE(text.ends_with("</svg>\n")) << options;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Works line by line because each path element is written on a line of its own.
      if (line.starts_with("<path")) {
        EXPECT_TRUE(quorvina::testing::is_path_element(line)) << options << "\n" << line;
      }
    }
  }
  // Past the largest double, the reader refuses the number.
  EXPECT_THAT(error(pixels(2, 2, "[false, 6, 16, 4, 60, 1e400, 45]")), HasSubstr("number overflow"));
}

TEST_F(TraceCommand, AnswersTheSvgTextAsAJsonString) {
  Request r = pixels(12, 10);
  auto set = [&](int x, int y, std::array<std::uint8_t, 4> c) {
    for (int k = 0; k < 4; ++k) r.body[(y * 12 + x) * 4 + k] = static_cast<char>(c[k]);
  };
  // A 4 by 4 square has 16 pixels, just the 4 * 4 that filterSpeckle 4 asks for. Two-tone mode
  // paints it #000000, not its own dark grey, and the translation is the square's top left corner.
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) set(x, y, {20, 20, 20, 255});
  std::string text = svg(r);
  EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--"));
  EXPECT_THAT(
      text,
      HasSubstr("<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"12\" height=\"10\">\n"));
  EXPECT_THAT(text, HasSubstr("\" fill=\"#000000\" transform=\"translate(2,2)\"/>\n</svg>\n"));
}

TEST_F(TraceCommand, TwoToneRulesThroughTheCommand) {
  // A fully transparent black pixel is foreground.
  Request r = pixels(6, 6, R"([true, 6, 16, 1, 60, 4, 45])");
  for (int k = 0; k < 4; ++k) r.body[(3 * 6 + 3) * 4 + k] = 0;
  EXPECT_THAT(svg(r), HasSubstr("fill=\"#000000\" transform=\"translate(3,3)\""));
  // filterSpeckle 3: a 9-pixel shape stays, an 8-pixel one goes.
  Request s = pixels(20, 8, R"([true, 6, 16, 3, 60, 4, 45])");
  // Clearing the red byte is enough, because two-tone mode decides on red alone.
  auto dark = [&](int x, int y) { s.body[(y * 20 + x) * 4] = 0; };
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x) dark(x, y), dark(x + 10, y);
  // Pixel (13,3) is the lower right corner of the second square, which drops from 9 pixels to 8.
  s.body[(3 * 20 + 13) * 4] = '\xff';
  std::string text = svg(s);
  // Four fixed lines and one path make five line feeds, so just one square survived; the
  // translation below tells which.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_THAT(text, HasSubstr("translate(1,1)"));
}

TEST_F(TraceCommand, KeyColourAndItsFailure) {
  const char* colour = R"([false, 6, 16, 4, 60, 4, 45])";
  Request r = pixels(30, 30, colour);
  for (std::size_t i = 0; i < 30 * 30; ++i) r.body[i * 4 + 3] = 0;  // transparent white
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) {
      const std::size_t i = (y * 30 + x) * 4;
      // 40, 90 and 200 are 28, 5A and C8 in hexadecimal, the fill expected below. The two larger
      // bytes are written as character escapes because they do not fit a signed char as numbers.
      r.body[i] = 40, r.body[i + 1] = 90, r.body[i + 2] = '\xc8', r.body[i + 3] = '\xff';
    }
  std::string text = svg(r);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_THAT(text, HasSubstr("fill=\"#285AC8\" transform=\"translate(10,10)\""));
  // Every colour in use: no key.
  Request full = pixels(4096, 4096, colour);
  // 4096 * 4096 is 2^24, so each 24-bit colour gets exactly one pixel. Only the first row (v below
  // 4096) is transparent, which is enough to make the tracer look for a key colour.
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    full.body[v * 4] = static_cast<char>(v >> 16);
    full.body[v * 4 + 1] = static_cast<char>(v >> 8);
    full.body[v * 4 + 2] = static_cast<char>(v);
    full.body[v * 4 + 3] = v < 4096 ? 0 : '\xff';
  }
  EXPECT_EQ(error(full), "unable to find unused color in image to use as key");
}

TEST_F(TraceCommand, ImagesPastTheBoundFailClearly) {
  // This is 4,096 pixels more than the 4096 by 4096 image that gets past the size bound in the key
  // colour test. The body has the full length, so the bound is what fails and not the length
  // check.
  Request r = pixels(4097, 4096);
  EXPECT_EQ(error(r), "La imagen es demasiado grande para vectorizar");
}

}  // namespace
}  // namespace quorvina::vectorize
