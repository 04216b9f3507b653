// The per-edge and per-sample computations of the outline questions, shared by the all-pairs routines and
// the outline index so that both compute every number the same way.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "adapt/adapt.hpp"

namespace quorvina::core::adapt::geometry {

// The 48 samples of the clearance, in order: for k = 0 .. 11 one on the top, right, bottom and left edge.
inline std::array<Point, 48> edge_samples(const Rect& r) {
  std::array<Point, 48> out;
  for (int k = 0; k < 12; ++k) {
    const double t = k / 12.0;
    out[4 * k] = {r.x + t * r.w, r.y};
    out[4 * k + 1] = {r.x + r.w, r.y + t * r.h};
    out[4 * k + 2] = {r.x + r.w - t * r.w, r.y + r.h};
    out[4 * k + 3] = {r.x, r.y + r.h - t * r.h};
  }
  return out;
}

// Distance from pt to the edge p-q (its projection clamped to the ends).
inline double segment_distance(const Point& pt, const Point& p, const Point& q) {
  const double dx = q[0] - p[0], dy = q[1] - p[1];
  const double len2 = dx * dx + dy * dy;
  double t = 0;
  if (len2 > 0) t = std::clamp(((pt[0] - p[0]) * dx + (pt[1] - p[1]) * dy) / len2, 0.0, 1.0);
  const double ex = p[0] + t * dx - pt[0], ey = p[1] + t * dy - pt[1];
  return std::sqrt(ex * ex + ey * ey);
}

// Whether the edge p-q toggles the even-odd rule at s (it crosses the row of s to the right of s).
inline bool toggles(const Point& s, const Point& p, const Point& q) {
  return (p[1] > s[1]) != (q[1] > s[1]) && s[0] < p[0] + (q[0] - p[0]) * (s[1] - p[1]) / (q[1] - p[1]);
}

// Whether the edge p-q crosses the vertical line at x, and the y of the crossing.
inline bool crosses_column(const Point& p, const Point& q, double x) {
  return (p[0] <= x) == (q[0] > x);
}
inline double column_crossing(const Point& p, const Point& q, double x) {
  return p[1] + (q[1] - p[1]) * (x - p[0]) / (q[0] - p[0]);
}

// How deep v lies inside r (positive only strictly inside).
inline double depth(const Point& v, const Rect& r) {
  return std::min({v[0] - r.x, r.x + r.w - v[0], v[1] - r.y, r.y + r.h - v[1]});
}

}  // namespace quorvina::core::adapt::geometry
