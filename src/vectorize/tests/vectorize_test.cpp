// The vectoriser: SVG form, two-tone and colour rules, keying, speckles, bounds and determinism.
#include "vectorize/vectorize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "vectorize/cluster.hpp"

namespace quorvina::vectorize {
namespace {

// Paints small RGBA pictures, passes them to convert() and reads the SVG text back line by line,
// counting shapes as path lines and telling them apart by fill and translation. Tests that expect
// success go through trace(), while those about errors or limits call convert() directly. The
// limit tests lower one bound at a time, often to the last value that fails and then the first
// that passes. Pixels are stored row by row, four bytes each, and the painting helpers expect
// coordinates inside the picture.
struct Image {
  std::uint64_t w, h;
  std::vector<std::uint8_t> px;
  Image(std::uint64_t w, std::uint64_t h, std::array<std::uint8_t, 4> fill = {255, 255, 255, 255})
      : w(w), h(h) {
    px.resize(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) std::copy(fill.begin(), fill.end(), px.begin() + i * 4);
  }
  void set(std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 4> c) {
    std::copy(c.begin(), c.end(), px.begin() + (y * w + x) * 4);
  }
  void rect(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
            std::array<std::uint8_t, 4> c) {
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) set(x, y, c);
  }
};

// `speckle` is the side of a square: a shape needs at least speckle * speckle pixels, so the
// default keeps shapes of 16 and more.
Config two_tone(std::uint64_t speckle = 4) {
  Config c;
  c.color_mode = ColorMode::Binary;
  c.filter_speckle = speckle;
  return c;
}

// Text that ends with a line feed gives no empty last entry, and an unfinished last line is marked
// so that comparisons with it fail. "a\nb\n" gives "a" and "b"; "a\nb" gives "a" and "b<no line
// feed>".
std::vector<std::string> lines_of(const std::string& svg) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < svg.size()) {
    auto end = svg.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(svg.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(svg.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> paths_of(const std::string& svg) {
  std::vector<std::string> out;
  for (auto& l : lines_of(svg))
    if (l.starts_with("<path")) out.push_back(l);
  return out;
}

// A failure is recorded and "" returned, so the caller goes on with a text that has no lines. The
// message is streamed only when the check fails, so error() is not read from a success.
std::string trace(const Image& img, const Config& c) {
  auto r = convert(img.px, img.w, img.h, c);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or("");
}

TEST(Svg, HasTheFixedLinesAndOnePathPerShape) {
  Image img(30, 20);
  img.rect(2, 2, 10, 10, {0, 0, 0, 255});
  img.rect(15, 5, 25, 15, {10, 10, 10, 255});
  std::string svg = trace(img, two_tone());
  auto lines = lines_of(svg);
  // Four fixed lines and two shapes. This has to stop the test on a mismatch, because the lines
  // are indexed up to 5 below.
  ASSERT_EQ(lines.size(), 6u) << svg;
  EXPECT_EQ(lines[0], R"x(<?xml version="1.0" encoding="UTF-8"?>)x");
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("<!-- .* -->"));
  EXPECT_EQ(lines[2], R"x(<svg version="1.1" xmlns="http://www.w3.org/2000/svg" width="30" height="20">)x");
  // The pattern itself contains a closing parenthesis followed by a quote, which would end a plain
  // raw string, hence the longer delimiter. Each path starts at "M0 0" because its coordinates are
  // relative to the translation.
  const std::regex path(
      R"re(<path d="M0 0[MCLZ0-9 .-]*Z" fill="#[0-9A-F]{6}" transform="translate\(-?[0-9.]+,-?[0-9.]+\)"/>)re");
  const std::regex number(R"x(-?[0-9]+(\.[0-9]{1,2})?)x");
  for (int i = 3; i < 5; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], path)) << lines[i];
    // `<path d="` is 9 characters long, so this cuts out the path data up to its closing quote.
    std::string d = lines[i].substr(9, lines[i].find('"', 9) - 9);
    // Command letters become spaces, so "M0 0L10 0" is read as the numbers 0, 0, 10, 0.
    std::istringstream words(std::regex_replace(d, std::regex("[MCLZ]"), " "));
    for (std::string w; words >> w;) {
      EXPECT_TRUE(std::regex_match(w, number)) << w;
      // A zero at the end is wrong only after a decimal point: "10" passes, "1.50" does not.
      EXPECT_FALSE(w.find('.') != std::string::npos && w.back() == '0') << w;
    }
  }
  EXPECT_THAT(lines[3], ::testing::HasSubstr(R"x(fill="#000000" transform="translate(2,2)")x"));
  EXPECT_THAT(lines[4], ::testing::HasSubstr(R"x(transform="translate(15,5)")x"));
  EXPECT_EQ(lines[5], "</svg>");
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

TEST(Svg, ImageWithoutShapesHasNoPaths) {
  // White pixels are all background, and an image without any pixels takes the same way to an
  // answer with only the fixed lines. The size is still reported as given, so 0 by 5 keeps its
  // height.
  for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{8, 8}, {0, 0}, {0, 5}}) {
    Image img(w, h);
    auto lines = lines_of(trace(img, two_tone()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                            std::to_string(w) + "\" height=\"" + std::to_string(h) + "\">");
    EXPECT_EQ(lines[3], "</svg>");
  }
}

// The pairs vary one property at a time: 127 and 128 sit on either side of the red threshold, and
// alpha 0 changes neither answer. A speckle side of 1 lets the single pixel count as a shape.
TEST(TwoTone, ForegroundIsARedByteBelow128WhateverTheAlpha) {
  struct Case {
    std::array<std::uint8_t, 4> pixel;
    std::size_t paths;
  } cases[] = {{{0, 0, 0, 0}, 1},
               {{127, 255, 255, 255}, 1},
               {{128, 0, 0, 255}, 0},
               {{0, 255, 255, 0}, 1},
               {{255, 0, 0, 0}, 0}};
  for (const auto& c : cases) {
    Image img(5, 5);
    img.set(2, 2, c.pixel);
    auto paths = paths_of(trace(img, two_tone(1)));
    ASSERT_EQ(paths.size(), c.paths) << int(c.pixel[0]) << " " << int(c.pixel[3]);
    if (c.paths) {
      EXPECT_THAT(paths[0], ::testing::HasSubstr(R"x(fill="#000000" transform="translate(2,2)")x"));
    }
  }
}

// The two shapes have 9 and 8 pixels. Side 3 asks for 9 and keeps one, side 2 asks for 4 and keeps
// both, side 4 asks for 16 and keeps none. The largest side is tried as well because its square
// wraps to 1 in 64 bits, which would keep everything.
TEST(TwoTone, SpeckleOfExactlyTheSquareStaysAndOneLessGoes) {
  Image img(20, 10);
  img.rect(1, 1, 4, 4, {0, 0, 0, 255});  // 9 pixels
  img.rect(10, 1, 13, 4, {0, 0, 0, 255});
  img.set(12, 3, {255, 255, 255, 255});  // 8 pixels
  auto paths = paths_of(trace(img, two_tone(3)));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_THAT(paths[0], ::testing::HasSubstr("translate(1,1)"));
  EXPECT_EQ(paths_of(trace(img, two_tone(2))).size(), 2u);
  EXPECT_EQ(paths_of(trace(img, two_tone(4))).size(), 0u);
  // pixels that touch only at a corner are separate shapes
  Image diag(6, 6);
  diag.set(1, 1, {0, 0, 0, 255});
  diag.set(2, 2, {0, 0, 0, 255});
  EXPECT_EQ(paths_of(trace(diag, two_tone(1))).size(), 2u);
  // a huge speckle side does not overflow into a tiny area
  EXPECT_EQ(paths_of(trace(img, two_tone(UINT64_MAX))).size(), 0u);
}

TEST(Color, LayersAreStackedLargestFirstInTheirOwnColours) {
  Image img(40, 40, {250, 250, 250, 255});
  img.rect(5, 5, 35, 35, {200, 30, 30, 255});
  // The visible areas are now 700 for the border, 800 for red and 100 for blue. Blue merges first
  // and brings red to 900, which leaves the 700-pixel border as the next smallest, so it joins red
  // and not the other way round.
  img.rect(15, 15, 25, 25, {20, 40, 200, 255});
  auto paths = paths_of(trace(img, Config{}));
  ASSERT_EQ(paths.size(), 3u);
  // The blue square joins the red one, which, then the largest, takes in the light border: the red layer
  // covers the whole image, the border is drawn over it as a frame and the blue square on top.
  EXPECT_EQ(paths[0], R"x(<path d="M0 0L40 0L40 40L0 40Z" fill="#C81E1E" transform="translate(0,0)"/>)x");
  // The second loop runs against the first, which marks it as a hole: the frame leaves the 30 by
  // 30 middle open and the red below shows through.
  EXPECT_EQ(
      paths[1],
      R"x(<path d="M0 0L40 0L40 40L0 40ZM5 35L35 35L35 5L5 5Z" fill="#FAFAFA" transform="translate(0,0)"/>)x");
  EXPECT_EQ(paths[2], R"x(<path d="M0 0L10 0L10 10L0 10Z" fill="#1428C8" transform="translate(15,15)"/>)x");
  // Each layer is traced whole: with a dark frame, the light square is one piece under the blue one.
  Image framed(40, 40, {20, 20, 20, 255});
  framed.rect(10, 10, 30, 30, {250, 250, 250, 255});
  framed.rect(15, 15, 25, 25, {20, 40, 200, 255});
  // Here the areas are 1200, 300 and 100. Blue joins the light square, making it 400, and that
  // joins the dark frame, so the light layer covers its full 20 by 20 pixels without a hole.
  paths = paths_of(trace(framed, Config{}));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_THAT(paths[0], ::testing::HasSubstr(R"x(d="M0 0L40 0L40 40L0 40Z" fill="#141414")x"));
  EXPECT_THAT(paths[1], ::testing::HasSubstr(R"x(d="M0 0L20 0L20 20L0 20Z" fill="#FAFAFA")x"));
}

TEST(Color, SmallOrSimilarPartsMergeIntoTheirNeighbour) {
  Image img(40, 40, {250, 250, 250, 255});
  img.rect(10, 10, 11, 11, {0, 0, 0, 255});        // one pixel: below the speckle size
  img.rect(20, 20, 30, 30, {245, 245, 245, 255});  // too close in colour
  auto paths = paths_of(trace(img, Config{}));
  EXPECT_EQ(paths.size(), 1u);
  Config fine;
  fine.filter_speckle = 1;
  // A part is kept only if it differs by more than this value, so 0 keeps each one that differs at
  // all. Together with a speckle side of 1, both the single pixel and the faint square become
  // layers above the background.
  fine.layer_difference = 0;
  fine.color_precision = 8;
  EXPECT_EQ(paths_of(trace(img, fine)).size(), 3u);
}

TEST(Color, TransparentPixelsAreKeyedOut) {
  Image img(30, 30, {0, 0, 0, 0});
  img.rect(10, 10, 20, 20, {30, 160, 60, 255});
  auto paths = paths_of(trace(img, Config{}));
  // 800 of the 900 pixels are transparent. They are left out of the layers, so the green square is
  // the only path and no background is drawn.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_THAT(paths[0], ::testing::HasSubstr(R"x(fill="#1EA03C" transform="translate(10,10)")x"));
  // a transparent hole stays open in the layer around it
  img.rect(13, 13, 17, 17, {0, 0, 0, 0});
  paths = paths_of(trace(img, Config{}));
  ASSERT_EQ(paths.size(), 1u);
  // Each loop begins with its own M, so two of them are the outer edge and the hole.
  EXPECT_EQ(std::count(paths[0].begin(), paths[0].end(), 'M'), 2);
  // few transparent pixels: no keying, they are traced by their colour
  Image few(30, 30, {255, 255, 255, 255});
  few.rect(0, 0, 2, 2, {0, 0, 0, 0});
  // Only 4 of 900 pixels are transparent here, against 816 in the other image after the hole was
  // cut.
  EXPECT_FALSE(should_key(few.px, few.w, few.h));
  EXPECT_TRUE(should_key(img.px, img.w, img.h));
}

TEST(Color, KeyColourIsOneThatOccursNowhere) {
  Image img(8, 1, {0, 0, 0, 0});
  EXPECT_EQ(find_unused_color(img.px), (Rgb{255, 0, 0}));
  const std::array<std::array<std::uint8_t, 4>, 7> used = {{{255, 0, 0, 0},
                                                            {0, 255, 0, 0},
                                                            {0, 0, 255, 255},
                                                            {255, 255, 0, 255},
                                                            {0, 255, 255, 0},
                                                            {255, 0, 255, 255},
                                                            {0, 0, 0, 0}}};
  // Fills seven of the eight pixels; the last stays transparent black. Alpha plays no part in what
  // counts as used: pure red is taken here by a fully transparent pixel. With the six bright
  // colours and black all gone, the answer is the value next to black.
  for (std::size_t i = 0; i < used.size(); ++i) img.set(i, 0, used[i]);
  EXPECT_EQ(find_unused_color(img.px), (Rgb{0, 0, 1}));
}

TEST(Color, NoFreeKeyColourFails) {
  // Every 24-bit colour once, with the whole first row transparent.
  Image img(4096, 4096);
  // The pixel number, split into three bytes, is the colour, so no colour is missing and none
  // occurs twice.
  for (std::uint32_t v = 0; v < (1u << 24); ++v)
    img.set(v % 4096, v / 4096, {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255});
  // Changes alpha only, so keying is asked for while every colour remains in use.
  for (std::uint64_t x = 0; x < 4096; ++x) img.px[x * 4 + 3] = 0;
  auto r = convert(img.px, img.w, img.h, Config{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unable to find unused color in image to use as key");
  // two-tone tracing never keys
  Image small(4, 4, {0, 0, 0, 0});
  EXPECT_TRUE(convert(small.px, 4, 4, two_tone(1)).has_value());
}

TEST(Bounds, SizeWorkingMemoryAndAnswerAreLimited) {
  Image img(4, 4);
  EXPECT_EQ(convert(img.px, 4, 4, two_tone(), {.max_pixels = 15}).error(), kTooLarge);
  // The product would wrap in 64 bits, so the size has to be refused before any byte count is
  // derived from it.
  EXPECT_EQ(convert(img.px, UINT64_MAX, 2, two_tone()).error(), kTooLarge);
  EXPECT_EQ(convert(img.px, 4, 3, two_tone()).error(), kWrongSize);
  // 2^24 pixels still pass the size bound, and only the empty data is at fault. The next check
  // adds one row and is refused even with max_pixels at its largest, so that option cannot lift
  // the bound.
  EXPECT_EQ(convert({}, 1u << 12, 1u << 12, two_tone()).error(), kWrongSize);
  EXPECT_EQ(convert({}, 1u << 12, (1u << 12) + 1, two_tone(), {.max_pixels = UINT64_MAX}).error(), kTooLarge);
  Image dots(20, 20);
  for (int y = 0; y < 20; y += 2)
    for (int x = 0; x < 20; x += 2) dots.set(x, y, {0, 0, 0, 255});
  // Dots on every second column and row give 10 * 10 shapes that touch nowhere.
  EXPECT_EQ(paths_of(trace(dots, two_tone(1))).size(), 100u);
  // The path elements are bounded through the answer's length, before any is traced.
  EXPECT_EQ(convert(dots.px, 20, 20, two_tone(1), {.max_svg_bytes = 100 * kMinPathBytes - 1}).error(),
            kTooManyShapes);
  Config colour;
  colour.filter_speckle = 1;
  EXPECT_EQ(convert(dots.px, 20, 20, colour, {.max_svg_bytes = 50 * kMinPathBytes}).error(), kTooManyShapes);
  // 1000 bytes leave 10 for each of the 100 shapes, less than a path element needs.
  EXPECT_EQ(convert(dots.px, 20, 20, two_tone(1), {.max_svg_bytes = 1000}).error(), kTooManyShapes);
  // The outline of a single pixel has four corners, so 100 dots need exactly 400 points.
  EXPECT_EQ(convert(dots.px, 20, 20, two_tone(1), {.max_outline_points = 399}).error(), kTooManyShapes);
  EXPECT_TRUE(convert(dots.px, 20, 20, two_tone(1), {.max_outline_points = 400}).has_value());
  // The working memory of grouping is counted from the runs and parts, and in colour mode from the
  // pairs of neighbouring parts as they are met (each dot once along its row, once below and, off the
  // top row, once above: 290), before it is taken.
  using namespace detail;
  // Dark pixels are class 1 and the rest class 0. Skipping class 0 groups as two-tone mode does,
  // while UINT32_MAX equals neither class, so the light pixels form a part too. They hang together
  // through the odd rows, which makes 101 parts.
  const auto grouped = [&](std::uint32_t background) {
    return connected_parts([&](std::size_t i) { return dots.px[i * 4] == 0 ? 1u : 0u; }, 20, 20,
                           Joining{.skip = background});
  };
  const Parts dark = grouped(0), all = grouped(UINT32_MAX);
  ASSERT_EQ(dark.count(), 100u);
  ASSERT_EQ(all.count(), 101u);
  // Both groupings hold the same 210 runs, 20 in each dotted row and 1 in each plain row, because
  // skipped runs are stored as well. Two-tone mode forms no neighbour pairs, hence the 0.
  const std::uint64_t two_tone_bytes = work_bytes(dark.runs.size(), 100, 0, 400);
  EXPECT_EQ(convert(dots.px, 20, 20, two_tone(1), {.max_work_bytes = two_tone_bytes - 1}).error(),
            kTooManyShapes);
  EXPECT_TRUE(convert(dots.px, 20, 20, two_tone(1), {.max_work_bytes = two_tone_bytes}).has_value());
  // The pairs are 100 along the rows, 100 below and 90 above. At four 32-bit entries each they add
  // 4,640 bytes, and a bound that leaves them out must fail, as checked below.
  const std::uint64_t colour_bytes = work_bytes(all.runs.size(), 101, 290, 400);
  EXPECT_EQ(convert(dots.px, 20, 20, colour, {.max_work_bytes = colour_bytes - 1}).error(), kTooManyShapes);
  EXPECT_EQ(
      convert(dots.px, 20, 20, colour, {.max_work_bytes = work_bytes(all.runs.size(), 101, 0, 400)}).error(),
      kTooManyShapes);
  EXPECT_TRUE(convert(dots.px, 20, 20, colour, {.max_work_bytes = colour_bytes}).has_value());
  // The product would pass 2^64, and a wrapped small sum would slip under any bound, so the result
  // stays at the maximum.
  EXPECT_EQ(work_bytes(UINT64_MAX / 2, 3, 0, 0), UINT64_MAX);
}

TEST(Bounds, ManySmallPartsFitWhileTheirMemoryDoes) {
  // 2,099,200 single dark pixels: more parts than any fixed count a large image should be refused at,
  // and far below the working memory bound; with filterSpeckle 2 none of them is a shape.
  Image board(2050, 2048);
  // Starting at y % 2 shifts every other row by one and makes a checkerboard: 1025 dark pixels in
  // each of 2048 rows. They touch only at corners, so no two of them join.
  for (std::uint64_t y = 0; y < board.h; ++y)
    for (std::uint64_t x = y % 2; x < board.w; x += 2) board.px[(y * board.w + x) * 4] = 0;
  auto lines = lines_of(trace(board, two_tone(2)));
  EXPECT_EQ(lines.size(), 4u);
  // With filterSpeckle 1 each would be a path element: more than an answer of max_svg_bytes holds.
  EXPECT_EQ(convert(board.px, board.w, board.h, two_tone(1)).error(), kTooManyShapes);
}

TEST(Bounds, SmoothingStopsOnceItsBudgetIsSpent) {
  // A negative length threshold splits every segment in each of the ten rounds: 4,096 points a square.
  Image squares(40, 8);
  // Squares of side 3 with one light column between them, so they stay ten separate shapes.
  for (int k = 0; k < 10; ++k) squares.rect(k * 4, 2, k * 4 + 3, 5, {0, 0, 0, 255});
  Config split = two_tone(1);
  split.length_threshold = -1;
  // No turn can reach this angle. Corners would otherwise stay sharp, and the squares would not be
  // rounded into curves.
  split.corner_threshold = 1e9;  // no corners
  // Counts the letter in the whole text; the fixed lines add the same amount to both sides of a
  // comparison.
  auto curves = [](const std::string& svg) { return std::count(svg.begin(), svg.end(), 'C'); };
  const std::string whole = trace(squares, split);
  // A square grows from 4 points to 4 * 2^10 = 4096. Three of them use 12,288 points, and the one
  // that is left over is too little for the fourth.
  auto spent = convert(squares.px, squares.w, squares.h, split, {.max_smoothed_points = 3 * 4096 + 1});
  ASSERT_TRUE(spent.has_value()) << spent.error();
  ASSERT_EQ(paths_of(*spent).size(), 10u);
  EXPECT_LT(curves(*spent), curves(whole));
  // the first three squares are smoothed as before, the others keep their corners
  EXPECT_EQ(paths_of(*spent)[2], paths_of(whole)[2]);
  EXPECT_THAT(paths_of(*spent)[3], ::testing::HasSubstr(R"x(d="M0 0L3 0L3 3L0 3Z")x"));
  // The limit for a single shape works apart from the total: 100 points are fewer than one
  // square's 4096, so smoothing is cut back although the total budget is at its default.
  auto per_shape = convert(squares.px, squares.w, squares.h, split, {.max_shape_points = 100});
  ASSERT_TRUE(per_shape.has_value());
  EXPECT_LT(curves(*per_shape), curves(whole));
}

TEST(Bounds, SettingsOutsideTheirUsualRangeStillTrace) {
  Image img(24, 24, {240, 240, 240, 255});
  img.rect(4, 4, 20, 12, {30, 30, 30, 255});
  img.rect(8, 12, 14, 20, {200, 0, 0, 255});
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Runs 7 * 5 * 6 * 4 = 840 conversions, which is why the image is small. NaN is included because
  // every ordered comparison with it is false, a case that no infinity or extreme number produces.
  for (std::int32_t precision : {INT32_MIN, -100, 0, 1, 8, 9, INT32_MAX})
    for (std::int32_t diff : {INT32_MIN, -1, 0, 255, INT32_MAX})
      for (double length : {nan, -inf, -5.0, 0.0, 1e300, inf})
        for (double angle : {-inf, 0.0, nan, 1e9}) {
          Config c;
          c.color_precision = precision;
          c.layer_difference = diff;
          c.length_threshold = length;
          c.corner_threshold = angle;
          c.splice_threshold = angle;
          c.filter_speckle = 0;
          auto r = convert(img.px, img.w, img.h, c);
          ASSERT_TRUE(r.has_value()) << r.error();
          EXPECT_TRUE(r->ends_with("</svg>\n"));
          // The number of layers depends on the settings, so only the presence of at least one is
          // checked.
          EXPECT_GE(paths_of(*r).size(), 1u);
        }
}

TEST(Determinism, SameInputGivesTheSameTextOnAnyThread) {
  Image img(64, 64);
  for (std::uint64_t y = 0; y < 64; ++y)
    for (std::uint64_t x = 0; x < 64; ++x) {
      // Neighbouring pixels get scattered colours, which makes many small parts and so many merge
      // decisions whose order could affect the text.
      std::uint8_t v = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x * y));
      img.set(x, y, {v, std::uint8_t(255 - v), std::uint8_t(x * 4), 255});
    }
  const std::string first = trace(img, Config{});
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  // `g` refers to an element of `got`, which has its full size before the first thread starts, so
  // each thread writes to its own string and the reference outlives the loop. A failed conversion
  // leaves "", which does not equal the first text.
  for (auto& g : got) threads.emplace_back([&] { g = convert(img.px, img.w, img.h, Config{}).value_or(""); });
  // All threads must be finished before the strings are read below.
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, first);
}

}  // namespace
}  // namespace quorvina::vectorize
