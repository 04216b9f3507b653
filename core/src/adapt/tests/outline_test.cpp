// The outline index against the all-pairs reference: every clearance, clearance test and column, and
// whole adaptations, bit for bit on random outlines, rectangles and requests.
#include "adapt/outline.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <random>

namespace quorvina::core::adapt {
namespace {

using AllPairs = AllPairsOutline;

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

using Rng = std::mt19937_64;

double uniform(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A piece-like outline: a closed curve around (cx, cy) with wobbling radius, finely flattened; `grid`
// rounds the points to whole units so that edges run along rows and columns and meet sample points.
std::vector<Point> curve_outline(Rng& rng, std::size_t n, double cx, double cy, double radius, bool grid) {
  const double a1 = uniform(rng, 0, 0.3), a2 = uniform(rng, 0, 0.2), f1 = 2 + rng() % 4, f2 = 5 + rng() % 7;
  std::vector<Point> pts;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    const double r = radius * (1 + a1 * std::sin(f1 * t) + a2 * std::cos(f2 * t));
    Point p{cx + r * std::cos(t), cy + 1.6 * r * std::sin(t)};
    if (grid) p = {std::round(p[0]), std::round(p[1])};
    pts.push_back(p);
  }
  return pts;
}

// Points anywhere in a box: a self-crossing outline, with repeated points and axis-parallel edges.
std::vector<Point> scribble_outline(Rng& rng, std::size_t n, double size) {
  std::vector<Point> pts;
  for (std::size_t i = 0; i < n; ++i) {
    const auto kind = rng() % 6;
    if (kind == 0 && !pts.empty()) {
      pts.push_back(pts.back());
    } else if (kind == 1 && !pts.empty()) {
      pts.push_back({pts.back()[0], std::round(uniform(rng, 0, size))});
    } else if (kind == 2 && !pts.empty()) {
      pts.push_back({std::round(uniform(rng, 0, size)), pts.back()[1]});
    } else {
      pts.push_back({std::round(uniform(rng, 0, size)), std::round(uniform(rng, 0, size))});
    }
  }
  return pts;
}

// A 100 x 100 square with narrow notches cut in from its top edge, each side of a notch finely divided:
// a rectangle over a notch's tip has every sample inside while the tip's points poke into it, so the
// deepest point decides the clearance.
std::vector<Point> notched_outline(Rng& rng, int notches, int steps) {
  std::vector<Point> pts = {{0, 0}};
  for (int i = 0; i < notches; ++i) {
    const double mid = 100.0 * (i + 0.5) / notches + uniform(rng, -2, 2);
    const double depth = uniform(rng, 20, 80), half = uniform(rng, 0.2, 1.5);
    for (int k = 0; k <= steps; ++k) pts.push_back({mid - half + half * k / steps, depth * k / steps});
    for (int k = steps - 1; k >= 0; --k) pts.push_back({mid + half - half * k / steps, depth * k / steps});
  }
  for (const Point& p : std::initializer_list<Point>{{100, 0}, {100, 100}, {0, 100}}) pts.push_back(p);
  return pts;
}

Rect random_rect(Rng& rng, double lo, double hi, bool grid) {
  Rect r{uniform(rng, lo, hi), uniform(rng, lo, hi), uniform(rng, 0, (hi - lo) / 3),
         uniform(rng, 0, (hi - lo) / 3)};
  if (grid) r = {std::round(r.x), std::round(r.y), std::round(r.w), std::round(r.h)};
  switch (rng() % 8) {
    case 0:
      r.w = 0;  // a segment
      break;
    case 1:
      r.w = -r.w;  // turned inside out
      break;
    default:
      break;
  }
  return r;
}

// `near_points`: half the rectangles are drawn around a point of the outline.
void expect_same(const std::vector<Point>& pts, Rng& rng, double lo, double hi, bool grid, int queries,
                 bool near_points = false) {
  const OutlineIndex index(pts);
  const AllPairs all(pts);
  for (int i = 0; i < queries; ++i) {
    Rect r = random_rect(rng, lo, hi, grid);
    if (near_points && i % 2) {
      const Point& p = pts[rng() % pts.size()];
      const double left = uniform(rng, 0.5, 15), up = uniform(rng, 0.5, 15);
      r = {p[0] - left, p[1] - up, left + uniform(rng, 0.5, 15), up + uniform(rng, 0.5, 15)};
    }
    const double want = all.clearance(r);
    ASSERT_EQ(bits(index.clearance(r)), bits(want)) << r.x << " " << r.y << " " << r.w << " " << r.h;
    for (double t : {want, std::nextafter(want, -1e300), std::nextafter(want, 1e300), -want, 0.0, 7.5, -0.5,
                     uniform(rng, -20, 20)})
      ASSERT_EQ(index.clears(r, t), want >= t) << t;  // as all.clears(r, t)
    const double x = grid || i % 2 ? pts[rng() % pts.size()][0] : uniform(rng, lo, hi);
    const auto got = index.column(x), expected = all.column(x);
    ASSERT_EQ(got.has_value(), expected.has_value()) << x;
    if (got) {
      EXPECT_EQ(bits(got->first), bits(expected->first));
      EXPECT_EQ(bits(got->second), bits(expected->second));
    }
  }
}

TEST(OutlineIndex, AnswersAsTheAllPairsRoutines) {
  Rng rng(20261221);
  for (int round = 0; round < 14; ++round) {
    const bool grid = round % 2 == 0;
    const std::size_t n = std::vector<std::size_t>{3, 4, 9, 17, 64, 200, 600}[round % 7];
    expect_same(curve_outline(rng, n, 100, 150, 80, grid), rng, -20, 300, grid, 30);
    expect_same(scribble_outline(rng, n, 60), rng, -10, 70, true, 30);
  }
}

TEST(OutlineIndex, DeepestPointOfANotchDecides) {
  Rng rng(31);
  for (int notches : {1, 3}) expect_same(notched_outline(rng, notches, 400), rng, 0, 100, false, 100, true);
}

TEST(OutlineIndex, FallsBackWhereTheTreeCannotAnswer) {
  Rng rng(7);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Point> pts = curve_outline(rng, 200, 100, 150, 80, false);
  const Rect odd[] = {{inf, 0, 10, 10}, {0, 0, nan, 10}, {1e200, 1e200, 1, 1}, {0, 0, 1e300, 1e300}};
  std::vector<std::vector<Point>> outlines = {pts, pts, {}};
  outlines[1][17] = {1e300, 5};  // too large for the tree: every question takes the all-pairs way
  for (const auto& outline : outlines) {
    const OutlineIndex index(outline);
    const AllPairs all(outline);
    for (const Rect& r : odd) {
      EXPECT_EQ(bits(index.clearance(r)), bits(all.clearance(r)));
      EXPECT_EQ(index.clears(r, 0.5), all.clears(r, 0.5));
    }
    for (double x : {inf, nan, 1e200, 100.0}) EXPECT_EQ(index.column(x), all.column(x));
  }
}

// Whole adaptations of random pieces: matrices bit for bit, fixes and holds, indexed and all-pairs.
TEST(OutlineIndex, AdaptationsAsWithTheAllPairsRoutines) {
  Rng rng(99);
  for (int round = 0; round < 30; ++round) {
    const bool grid = round % 3 == 0;
    const std::size_t n = std::vector<std::size_t>{5, 40, 120}[round % 3];
    AdaptRequest q;
    q.baseFrame = {0, 0, 200, 320};
    const double grow = uniform(rng, 0.8, 1.3);
    q.frame = {uniform(rng, -20, 20), uniform(rng, -20, 20), 200 * grow, 320 * uniform(rng, 0.8, 1.3)};
    q.fit = Fit::Cover;
    q.content = Rect{0, 0, 200, 320};
    q.contentBoxes = {q.content};
    q.baseOutline = curve_outline(rng, n, 100, 160, 90, grid);
    q.outline = curve_outline(rng, n, q.frame.x + 100 * grow, q.frame.y + 160 * grow, 90 * grow * 0.95, grid);
    const int items = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < items; ++i) q.items.push_back(random_rect(rng, 20, 280, grid));
    if (round % 5 == 0) q.elementPercent = uniform(rng, 60, 140);
    const AdaptResult got = adapt_design(q);
    const AdaptResult want = adapt_design(q, AllPairs(*q.baseOutline), AllPairs(*q.outline));
    ASSERT_EQ(got.items.size(), want.items.size());
    for (std::size_t i = 0; i < got.items.size(); ++i)
      for (int k = 0; k < 6; ++k)
        EXPECT_EQ(bits(got.items[i][k]), bits(want.items[i][k])) << round << " " << i;
    EXPECT_EQ(got.fixes, want.fixes) << round;
    EXPECT_EQ(got.holds, want.holds) << round;
  }
}

}  // namespace
}  // namespace quorvina::core::adapt
