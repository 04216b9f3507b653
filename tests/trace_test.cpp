// trace_image through the real host: raw pixels with their headers, the failure texts in their order,
// the SVG answer as a JSON string, and several traces at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/host.hpp"
#include "support/trace_options.hpp"

namespace {

using nlohmann::json;
using quorvina::testing::HeaderList;
using quorvina::testing::Host;
using ::testing::HasSubstr;

using quorvina::testing::percent_encode;

// The colour-mode baseline. A test that needs another mode copies it and changes a key, as the
// two-tone trace does with `binary`.
const json kColour = {{"binary", false},       {"colorPrecision", 6},   {"layerDifference", 16},
                      {"filterSpeckle", 4},    {"cornerThreshold", 60}, {"lengthThreshold", 4.0},
                      {"spliceThreshold", 45}, {"maxColors", 8}};

// Pixels are four bytes each, red, green, blue, alpha, stored row by row without padding. A new
// picture is opaque white, because every byte starts as 0xff.
struct Picture {
  int w, h;
  std::string px;
  Picture(int w, int h) : w(w), h(h), px(std::size_t(w) * h * 4, '\xff') {}
  // The right and bottom edges are exclusive: (8, 8, 40, 40) fills 32 by 32 pixels. Nothing is
  // clipped, so the corners must lie inside the picture. In a picture 64 wide, pixel (8, 8) starts
  // at byte (8 * 64 + 8) * 4 = 2080.
  void rect(int x0, int y0, int x1, int y1, std::array<std::uint8_t, 4> c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int k = 0; k < 4; ++k) px[(std::size_t(y) * w + x) * 4 + k] = static_cast<char>(c[k]);
  }
  HeaderList headers(const json& options = kColour) const {
    return {{"x-width", std::to_string(w)},
            {"x-height", std::to_string(h)},
            {"x-options", percent_encode(options.dump())}};
  }
};

// Checks the form of each line that starts with `<path` and returns those lines in document order.
// A malformed line fails the test but is still returned, so the callers' counts stay true.
std::vector<std::string> path_lines(const std::string& svg) {
  std::vector<std::string> out;
  std::regex path(
      R"re(<path d="M0 0[^"]*Z" fill="#[0-9A-F]{6}" transform="translate\([0-9.-]+,[0-9.-]+\)"/>)re");
  std::size_t start = 0;
  while (start < svg.size()) {
    // On a last line without a newline `end` is npos; the huge length then passed to substr is cut
    // to what remains.
    std::size_t end = svg.find('\n', start);
    std::string line = svg.substr(start, end - start);
    if (line.starts_with("<path")) {
      EXPECT_TRUE(std::regex_match(line, path)) << line;
      out.push_back(line);
    }
    // Without this exit, npos + 1 would wrap to 0 and the scan would start again from the top.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// One host serves the whole suite, so a test that brings it down also breaks the tests that run
// after it.
class TraceImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host = new Host(); }
  static void TearDownTestSuite() {
    delete host;
    host = nullptr;
  }
  static Host* host;
};
Host* TraceImage::host = nullptr;

TEST_F(TraceImage, AnswersTheSvgTextAsAJsonString) {
  Picture pic(64, 48);
  pic.rect(8, 8, 40, 40, {200, 30, 30, 255});
  // White on top of red is traced as a shape of its own, which is why four paths are expected and
  // not three.
  pic.rect(16, 16, 24, 24, {255, 255, 255, 255});  // a hole
  pic.rect(48, 10, 50, 40, {20, 20, 160, 255});    // a thin stroke
  auto r = host->invoke_raw("trace_image", pic.px, pic.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string svg = r.json().get<std::string>();
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- ")) << svg;
  EXPECT_THAT(svg, HasSubstr("\n<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" "
                             "height=\"48\">\n"));
  EXPECT_TRUE(svg.ends_with("\n</svg>\n"));
  auto paths = path_lines(svg);
  ASSERT_EQ(paths.size(), 4u) << svg;  // white, red, white hole on top, blue stroke
  // Shapes come bottom first, so index 0 is the white background and index 1 the red square; 200,
  // 30, 30 is C81E1E in hexadecimal.
  EXPECT_THAT(paths[1], HasSubstr("fill=\"#C81E1E\" transform=\"translate(8,8)\""));
  // The same image in two-tone mode: the red byte decides, every shape is black.
  json binary = kColour;
  // The red bytes in this picture are 255, 200 and 20. Only the stroke's 20 counts as dark, which
  // leaves a single path at (48, 10).
  binary["binary"] = true;
  auto two = host->invoke_raw("trace_image", pic.px, pic.headers(binary));
  ASSERT_EQ(two.status, 200) << two.body;
  paths = path_lines(two.json().get<std::string>());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_THAT(paths[0], HasSubstr("fill=\"#000000\" transform=\"translate(48,10)\""));
}

TEST_F(TraceImage, FailureTextsInTheirOrder) {
  Picture pic(4, 4);
  const std::string options = percent_encode(kColour.dump());
  // Several cases hold two faults, and the expected text shows which check comes first: a width of
  // -4 is reported although x-height is missing too. "+4" passes as a width, while "4.0" is
  // refused as a height. The columns count characters of the decoded options: `{"binary":true}`
  // ends at 15 and `[true,6]` at 8. In the last case 2^32 * 2^32 wraps to 0 in 64 bits, so an
  // unchecked product would match the empty body.
  struct Case {
    HeaderList headers;
    std::string body;
    std::string error;
  } cases[] = {
      {{{"x-height", "4"}, {"x-options", options}}, pic.px, "Falta x-width"},
      {{{"x-width", "-4"}, {"x-options", options}}, pic.px, "Ancho inválido"},
      {{{"x-width", "+4"}, {"x-height", "4.0"}, {"x-options", options}}, pic.px, "Alto inválido"},
      {{{"x-width", "4"}, {"x-height", "4"}}, pic.px, "Falta x-options"},
      {{{"x-width", "4"}, {"x-height", "4"}, {"x-options", "%zz"}}, pic.px, "invalid digit found in string"},
      {{{"x-width", "4"}, {"x-height", "4"}, {"x-options", percent_encode(R"({"binary":true})")}},
       pic.px,
       "missing field `colorPrecision` at line 1 column 15"},
      {{{"x-width", "4"}, {"x-height", "4"}, {"x-options", "%5Btrue%2C6%5D"}},
       pic.px,
       "invalid length 2, expected struct TraceOptions with 7 elements at line 1 column 8"},
      {{{"x-width", "4"}, {"x-height", "4"}, {"x-options", options}},
       pic.px.substr(1),
       "La imagen no tiene el tamaño indicado"},
      {{{"x-width", "4"}, {"x-height", "4"}, {"x-options", options}},
       pic.px + "x",
       "La imagen no tiene el tamaño indicado"},
      {{{"x-width", "4294967296"}, {"x-height", "4294967296"}, {"x-options", options}},
       "",
       "La imagen no tiene el tamaño indicado"},
  };
  for (const auto& c : cases) {
    auto r = host->invoke_raw("trace_image", c.body, c.headers);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body, c.error);
  }
  // A JSON call: every header is read first, then the body is refused.
  auto j = host->invoke("trace_image", json::object(), pic.headers());
  EXPECT_EQ(j.status, 400);
  EXPECT_EQ(j.body, "Se esperaban datos binarios");
  // With no headers at all, the missing width is reported ahead of the unsuitable body.
  auto missing = host->invoke("trace_image", json::object());
  EXPECT_EQ(missing.body, "Falta x-width");
}

TEST_F(TraceImage, TransparentBackgroundIsKeyedOut) {
  Picture pic(40, 40);
  // Replaces the opaque white of a new picture with alpha 0 everywhere. The single path expected
  // below shows that this area yields no shape.
  pic.rect(0, 0, 40, 40, {0, 0, 0, 0});
  pic.rect(10, 10, 30, 30, {30, 160, 60, 255});
  auto r = host->invoke_raw("trace_image", pic.px, pic.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  auto paths = path_lines(r.json().get<std::string>());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_THAT(paths[0], HasSubstr("fill=\"#1EA03C\" transform=\"translate(10,10)\""));
}

TEST_F(TraceImage, OptionValuesAtTheirExtremesAnswerAndTheHostStaysUp) {
  const quorvina::testing::TracePicture picture;
  for (const std::string& options : quorvina::testing::extreme_trace_options()) {
    auto r = host->invoke_raw("trace_image", picture.rgba,
                              {{"x-width", std::to_string(picture.kWidth)},
                               {"x-height", std::to_string(picture.kHeight)},
                               {"x-options", percent_encode(options)}});
    ASSERT_EQ(r.status, 200) << options << ": " << r.body;
    const std::string svg = r.json().get<std::string>();
    EXPECT_TRUE(svg.ends_with("\n</svg>\n")) << options;
    std::size_t start = 0;
    // Only lines closed by a newline are visited; the ending checked above means no text follows
    // the last one.
    for (std::size_t end; (end = svg.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(svg.data() + start, end - start);
      if (line.starts_with("<path")) {
        EXPECT_TRUE(quorvina::testing::is_path_element(line)) << options;
      }
    }
  }
  // The host answers the next call as before.
  Picture pic(16, 16);
  pic.rect(4, 4, 12, 12, {200, 30, 30, 255});
  auto after = host->invoke_raw("trace_image", pic.px, pic.headers());
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_THAT(after.json().get<std::string>(), HasSubstr("fill=\"#C81E1E\" transform=\"translate(4,4)\""));
}

TEST_F(TraceImage, SeveralTracesRunAtOnceAndGiveTheirOwnAnswers) {
  std::vector<std::future<quorvina::testing::Response>> calls;
  std::vector<int> widths;
  for (int i = 0; i < 6; ++i) {
    // Each picture has its own width, 200 to 205, so an answer handed to the wrong call would show
    // in the SVG's size.
    Picture pic(200 + i, 150);
    pic.rect(20, 20, 120 + i, 100, {std::uint8_t(40 * i), 80, 200, 255});
    widths.push_back(pic.w);
    // The picture is captured by value because `pic` ends with this iteration while the call may
    // still be running. The explicit launch::async matters as well: a deferred call would run only
    // at get(), one after another.
    calls.push_back(std::async(std::launch::async, [pic] {
      return TraceImage::host->invoke_raw("trace_image", pic.px, pic.headers());
    }));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto r = calls[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.json().get<std::string>(),
                HasSubstr("width=\"" + std::to_string(widths[i]) + "\" height=\"150\""));
  }
  // A quick command still answers while a large trace runs.
  Picture big(2048, 2048);
  for (int y = 0; y < 2048; y += 64) big.rect(0, y, 2048, y + 32, {10, 10, 10, 255});
  // Capturing by reference works here because `slow` is declared after `big`: its destructor waits
  // for the call before the pixels are released.
  auto slow =
      std::async(std::launch::async, [&] { return host->invoke_raw("trace_image", big.px, big.headers()); });
  auto quick = host->invoke("temp_file_path", {{"name", "a.pdf"}});
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(slow.get().status, 200);
}

}  // namespace
