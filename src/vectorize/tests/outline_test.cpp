// Outline tracing, simplification and number formatting of the vectoriser.
#include "vectorize/outline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvina::vectorize::detail {
namespace {

// Draws a mask with '#' for a set pixel. The width comes from the first row, so all rows must be
// equally long; the place in the image stays (0, 0) unless a test sets it.
Mask make_mask(std::initializer_list<const char*> rows) {
  Mask m;
  m.h = static_cast<std::int32_t>(rows.size());
  m.w = static_cast<std::int32_t>(std::string(*rows.begin()).size());
  for (const char* r : rows)
    for (const char* c = r; *c; ++c) m.bits.push_back(*c == '#');
  return m;
}

std::vector<std::vector<PointI>> trace_all(const Mask& m) {
  // Starts as true so that the check below also proves that trace_loops resets it.
  bool over = true;
  auto loops = trace_loops(m, UINT64_MAX, over);
  EXPECT_FALSE(over);
  return loops;
}

// Shoelace sum, left doubled to stay in whole numbers. A clockwise loop is positive: 18 for the 3
// by 3 outline, and -2 for the one-pixel hole walked the other way.
long long twice_area(const std::vector<PointI>& loop) {
  long long a = 0;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const auto& p = loop[i];
    const auto& q = loop[(i + 1) % loop.size()];
    a += static_cast<long long>(p.x) * q.y - static_cast<long long>(q.x) * p.y;
  }
  return a;
}

TEST(Outline, SquareWithHoleGivesOutsideClockwiseAndHoleCounterClockwise) {
  Mask m = make_mask({"###", "#.#", "###"});
  m.x0 = 10;
  m.y0 = 20;
  auto loops = trace_all(m);
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_EQ(loops[0], (std::vector<PointI>{{10, 20}, {13, 20}, {13, 23}, {10, 23}}));
  EXPECT_GT(twice_area(loops[0]), 0);  // clockwise with y down
  EXPECT_EQ(twice_area(loops[0]), 18);
  EXPECT_LT(twice_area(loops[1]), 0);
  EXPECT_EQ(twice_area(loops[1]), -2);
}

TEST(Outline, PixelsTouchingAtACornerAreTracedApart) {
  auto loops = trace_all(make_mask({"#.", ".#"}));
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_EQ(loops[0].size(), 4u);
  EXPECT_EQ(loops[1].size(), 4u);
  // a ring closed only through corner contacts is two shapes, with no hole
  loops = trace_all(make_mask({"##.", "#.#", ".##"}));
  // Each shape is an L of three pixels; the clear centre joins the outside through the corner
  // contacts, so no negative loop appears.
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_GT(twice_area(loops[0]), 0);
  EXPECT_GT(twice_area(loops[1]), 0);
}

TEST(Outline, TracingStopsPastItsVertexBudget) {
  Mask dots = make_mask({"#.#.#", ".....", "#.#.#"});
  bool over = false;
  // Six single pixels with four vertices each make 24, which just fits; with 23 the sixth loop
  // overruns.
  EXPECT_EQ(trace_loops(dots, 24, over).size(), 6u);
  EXPECT_FALSE(over);
  EXPECT_LE(trace_loops(dots, 23, over).size(), 5u);
  EXPECT_TRUE(over);
}

TEST(Outline, StaircaseStepsBecomeADiagonal) {
  // A right triangle drawn as a staircase of one-pixel steps.
  Mask m = make_mask({"#...", "##..", "###.", "####"});
  auto loops = trace_all(m);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].size(), 10u);
  auto simple = remove_staircase(loops[0]);
  // Of the 10 vertices, (1, 1), (2, 2) and (3, 3) go.
  EXPECT_EQ(simple.size(), 7u);  // the inner corners of the steps are gone
  // The shifted corners lie about 0.35 or 0.53 from the chord (0, 0) to (4, 4), so a tolerance of
  // 1 drops them all.
  auto fewer = limit_penalties(simple, 1.0);
  EXPECT_LE(fewer.size(), 4u);
  // a one-pixel notch is not a staircase and stays
  auto notch = trace_all(make_mask({"##.##", "#####", "#####"}));
  ASSERT_EQ(notch.size(), 1u);
  // The notch has two inner corners side by side, so neither stands between two outer ones.
  EXPECT_EQ(remove_staircase(notch[0]).size(), notch[0].size());
}

TEST(Outline, SmoothingKeepsCornersAndStopsAtTheLengthThreshold) {
  std::vector<PointF> square{{0, 0}, {40, 0}, {40, 40}, {0, 40}};
  std::vector<bool> corner;
  auto out = smooth(square, {.corner_threshold = 1.0, .length_threshold = 4.0, .max_iterations = 10}, corner);
  EXPECT_EQ(out.size(), 4u);  // every point a corner: straight sides stay as they are
  std::vector<PointF> octagon;
  for (int i = 0; i < 8; ++i) octagon.push_back({20 * std::cos(i * 0.785398), 20 * std::sin(i * 0.785398)});
  out = smooth(octagon, {.corner_threshold = 1.0, .length_threshold = 4.0, .max_iterations = 10}, corner);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& a = out[i];
    const auto& b = out[(i + 1) % out.size()];
    EXPECT_LE(std::hypot(b.x - a.x, b.y - a.y), 4.0);
  }
  // Eight points doubled ten times make 8192, although 99 rounds are asked for.
  out = smooth(octagon, {.corner_threshold = 1.0, .length_threshold = 1e-9, .max_iterations = 99}, corner);
  EXPECT_EQ(out.size(), 8u << 10);  // never more than 10 rounds
  // Every side is longer than -1, so only the point limit can stop this: three rounds give 64
  // points and the fourth adds just 35, ending at 99.
  out = smooth(octagon,
               {.corner_threshold = 1.0, .length_threshold = -1, .max_iterations = 10, .max_points = 100},
               corner);
  EXPECT_LE(out.size(), 100u);
}

TEST(Outline, NumbersHaveAtMostTwoDecimalsWithoutTrailingZeros) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},      {1.5, "1.5"},  {2.25, "2.25"},     {3.14159, "3.14"},
               {-0.001, "0"}, {10.0, "10"},  {-7.126, "-7.13"},  {100.999, "101"},
               {1e300, "0"},  {-1e300, "0"}, {std::nan(""), "0"}};  // no coordinate is ever that long
  for (const auto& c : cases) {
    std::string s;
    append_number(c.v, 2, s);
    EXPECT_EQ(s, c.text) << c.v;
  }
}

}  // namespace
}  // namespace quorvina::vectorize::detail
