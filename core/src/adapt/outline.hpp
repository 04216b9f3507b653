// A piece outline prepared for the item steps of the adaptation: a bounding-box tree over its edges in
// outline order answers the clearance, inside and column questions in about log(points) per sample, with
// exactly the results of the all-pairs routines rect_clearance and outline_column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "adapt/adapt.hpp"

namespace quorvina::core::adapt {

class OutlineIndex final : public OutlineGeometry {
 public:
  // Keeps a view of the points: they must outlive the index.
  explicit OutlineIndex(std::span<const Point> points);

  double clearance(const Rect& r) const override;
  bool clears(const Rect& r, double target) const override;
  std::optional<std::pair<double, double>> column(double x) const override;

 private:
  struct Node {
    double x0, y0, x1, y1;     // bounding box of the edges' end points
    std::uint32_t begin, end;  // edges begin .. end - 1, edge i joining point i to point (i + 1) mod n
    std::int32_t left = -1, right = -1;
  };

  std::int32_t build(std::uint32_t begin, std::uint32_t end);
  // Whether a query near r can use the tree; the slack covers the rounding of one edge computation.
  bool usable(const Rect& r, double& slack) const;
  const Point& point(std::uint32_t i) const { return points_[i == points_.size() ? 0 : i]; }
  // The smallest distance from p to an edge; the search may stop early once it is below `stop`.
  double nearest(const Point& p, double slack, double stop) const;
  // The even-odd rule at p.
  bool inside(const Point& p, double slack) const;
  // The deepest point strictly inside r (0 when none); the search may stop early once it is above `stop`.
  double deepest(const Rect& r, double slack, double stop) const;

  std::span<const Point> points_;
  std::vector<Node> nodes_;
  double magnitude_ = 0;  // the largest absolute coordinate
  bool indexed_ = false;  // false for fewer than 3 points or coordinates too large or not finite
};

}  // namespace quorvina::core::adapt
