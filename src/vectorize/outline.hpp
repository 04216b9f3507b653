// Outlines of one shape: boundary loops along pixel corners, staircase removal and simplification,
// subdivision smoothing, splicing and cubic fitting, and the SVG path data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvina::vectorize::detail {

struct PointI {
  std::int32_t x = 0, y = 0;
  bool operator==(const PointI&) const = default;
};
struct PointF {
  double x = 0, y = 0;
};

// A shape's pixels inside its bounding box; (x0, y0) is the box's place in the image.
struct Mask {
  std::int32_t x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<std::uint8_t> bits;  // w * h, row by row
  bool at(std::int32_t x, std::int32_t y) const {
    return x >= 0 && y >= 0 && x < w && y < h && bits[static_cast<std::size_t>(y) * w + x] != 0;
  }
};

// Every boundary loop of the mask (outside and holes), in image coordinates, keeping only the vertices
// where the direction changes. The shape lies on the right of each loop (clockwise outside, counter-
// clockwise holes, y pointing down); pixels touching only at a corner are kept apart.
// Stops, setting `over`, once the loops hold more than `budget` vertices.
std::vector<std::vector<PointI>> trace_loops(const Mask& mask, std::uint64_t budget, bool& over);

// A row span [x0, x1) on row y, in mask coordinates.
struct Span {
  std::int32_t y = 0, x0 = 0, x1 = 0;
};
// The same, looking for loops only on `spans`: every set pixel of the mask, in raster order. Work is
// in proportion to the spans and the loops, not to the mask. `visited` has the mask's size, all zero,
// and is left so.
std::vector<std::vector<PointI>> trace_spans(const Mask& mask, std::span<const Span> spans,
                                             std::vector<std::uint8_t>& visited, std::uint64_t budget,
                                             bool& over);

// Removes the one-pixel steps of a pixel outline (point 0 is never removed, but may move).
std::vector<PointF> remove_staircase(const std::vector<PointI>& loop);
// Drops points that lie within `tolerance` of the chord that replaces them (point 0 stays).
std::vector<PointF> limit_penalties(const std::vector<PointF>& loop, double tolerance);

struct Smoothing {
  double corner_threshold = 1.0;  // radians
  double length_threshold = 4.0;
  int max_iterations = 10;
  std::size_t max_points = 1 << 22;
};
// Subdivides segments longer than the length threshold with an interpolating four-point scheme (three-
// point next to a corner) until none is longer or the rounds run out; corners stay sharp.
// `corner` receives, per output point, whether it is a corner.
std::vector<PointF> smooth(const std::vector<PointF>& loop, const Smoothing& s, std::vector<bool>& corner);

// Closed path data of one loop: cut where curvature changes sign, at corners and where the turn reaches
// the splice threshold; one cubic per piece. Coordinates relative to (ox, oy), at most `precision`
// decimals. Appends to `out`.
void append_loop_path(const std::vector<PointF>& pts, const std::vector<bool>& corner,
                      double splice_threshold, double ox, double oy, std::uint32_t precision,
                      std::string& out);

// A number with at most `precision` decimals, trailing zeros and "-0" dropped.
void append_number(double v, std::uint32_t precision, std::string& out);

}  // namespace quorvina::vectorize::detail
