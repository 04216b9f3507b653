// Grouping of pixels into shapes: connected runs of equal classes, and the colour hierarchy that turns
// them into stacked layers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vectorize/outline.hpp"
#include "vectorize/vectorize.hpp"

namespace quorvina::vectorize::detail {

struct Box {
  std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;  // inclusive
  void add(std::int32_t x, std::int32_t y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  void add(const Box& b) {
    x0 = std::min(x0, b.x0);
    y0 = std::min(y0, b.y0);
    x1 = std::max(x1, b.x1);
    y1 = std::max(y1, b.y1);
  }
};

// A horizontal run of pixels of one class: [x0, x1) on row y.
struct Run {
  std::int32_t y = 0, x0 = 0, x1 = 0;
  std::uint32_t cls = 0;
};

// Connected parts of pixels of equal class, numbered in raster order of their first pixel; each part is
// a list of row runs.
struct Parts {
  std::int32_t width = 0, height = 0;
  std::vector<Run> runs;                 // row by row, left to right
  std::vector<std::uint32_t> row_start;  // row -> its first run (height + 1 entries)
  std::vector<std::uint32_t> run_part;   // run -> part
  std::vector<std::uint32_t> start;      // part -> first entry in `members` (one more entry than parts)
  std::vector<std::uint32_t> members;    // run numbers, part by part
  std::vector<std::uint32_t> areas;
  std::vector<Box> box;
  bool too_many = false;  // the parts would not fit in the working memory: only the runs are filled in
  std::size_t count() const { return box.size(); }
  std::uint64_t area(std::size_t part) const { return areas[part]; }
  std::uint32_t cls(std::size_t part) const { return runs[members[start[part]]].cls; }
};

// How parts are formed.
struct Joining {
  bool diagonal = false;            // pixels touching at a corner join (8-connected)
  std::uint32_t skip = UINT32_MAX;  // a class that forms no parts (its runs belong to none)
  // When the parts would take the working memory (work_bytes) past this, `too_many` is set and no more
  // is done.
  std::uint64_t max_bytes = UINT64_MAX;
};

// Joins the runs of `parts` (already split into rows) into parts.
void join_runs(Parts& parts, const Joining& how);

// `cls(i)` gives the class of pixel i (row by row).
template <class F>
Parts connected_parts(F&& cls, std::int32_t width, std::int32_t height, const Joining& how) {
  Parts p;
  p.width = width;
  p.height = height;
  p.row_start.reserve(static_cast<std::size_t>(height) + 1);
  for (std::int32_t y = 0; y < height; ++y) {
    p.row_start.push_back(static_cast<std::uint32_t>(p.runs.size()));
    const std::size_t row = static_cast<std::size_t>(y) * width;
    std::int32_t x = 0;
    while (x < width) {
      const std::uint32_t c = cls(row + x);
      std::int32_t end = x + 1;
      while (end < width && cls(row + end) == c) ++end;
      p.runs.push_back({y, x, end, c});
      x = end;
    }
  }
  p.row_start.push_back(static_cast<std::uint32_t>(p.runs.size()));
  join_runs(p, how);
  return p;
}

// Working memory, in bytes, of what a colour trace holds at its peak, the hierarchy: each row run (its
// run, part and member entries), each part (box, area, member start, and the hierarchy's colour sums,
// links and queue entry), each pair of neighbouring parts (an entry and a link in both directions) and
// each pixel (the tracing canvas and its marks). Two-tone traces hold less.
inline constexpr std::uint64_t kRunBytes = sizeof(Run) + 2 * sizeof(std::uint32_t);
inline constexpr std::uint64_t kPartBytes = sizeof(Box) + 11 * sizeof(std::uint32_t) + sizeof(Rgb) + 1;
inline constexpr std::uint64_t kPairBytes = 4 * sizeof(std::uint32_t);
inline constexpr std::uint64_t kPixelBytes = 2;
// The sum of those costs (saturating).
std::uint64_t work_bytes(std::uint64_t runs, std::uint64_t parts, std::uint64_t pairs, std::uint64_t pixels);
// How many parts fit in `max_bytes` beside the runs and pixels.
std::uint64_t parts_within(std::uint64_t max_bytes, std::uint64_t runs, std::uint64_t pixels);

struct Layer {
  std::uint32_t part = 0;  // the part whose merge subtree the layer covers
  Rgb color;
  std::uint64_t area = 0;
  Box box;
};

struct Hierarchy {
  std::vector<Layer> layers;  // in drawing order: largest first
  bool too_large = false;     // the neighbour pairs would take the working memory past its bound
  std::vector<std::uint32_t> first_child, next_sibling;
  // The parts that make up a layer.
  std::vector<std::uint32_t> members(const Layer& layer) const;
};

// Colour mode: visits the parts from the smallest up; each merges into its most similar neighbour and,
// when it has at least `min_area` pixels and differs from that neighbour by more than `layer_difference`,
// is also kept as a layer. `keyed[part]` parts are left out and never merged.
// Stops early, with more than `max_layers` layers, once that many are found; sets `too_large`, doing
// nothing more, when the working memory would pass `max_bytes`. Takes the parts' areas and boxes.
Hierarchy build_hierarchy(Parts& parts, std::span<const std::uint8_t> rgba, const std::vector<bool>& keyed,
                          std::uint64_t min_area, std::int64_t layer_difference, bool diagonal,
                          std::uint64_t max_layers, std::uint64_t max_bytes);

}  // namespace quorvina::vectorize::detail
