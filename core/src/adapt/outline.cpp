// The outline index. Every answer is the all-pairs answer: a subtree is skipped only when none of its edges
// or points can change it, judged on its bounding box with a slack far above the rounding of one edge's
// computation, and every edge or point that is visited is computed by the same routines as there.
#include "adapt/outline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "adapt/geometry.hpp"

namespace quorvina::core::adapt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Coordinates up to this size keep every square and product of an edge computation finite.
constexpr double kLargest = 1e100;
constexpr std::uint32_t kLeafEdges = 8;

bool moderate(double v) {
  return std::abs(v) <= kLargest;  // false for NaN and the infinities
}

// A depth-first walk over the tree; the stack holds at most two entries per level.
class Walk {
 public:
  explicit Walk(std::int32_t root) { push(root); }
  bool empty() const { return size_ == 0; }
  std::int32_t pop() { return stack_[--size_]; }
  void push(std::int32_t node) { stack_[size_++] = node; }

 private:
  std::array<std::int32_t, 128> stack_;
  std::size_t size_ = 0;
};

}  // namespace

OutlineIndex::OutlineIndex(std::span<const Point> points) : points_(points) {
  if (points.empty() || points.size() > std::numeric_limits<std::uint32_t>::max() / 2) return;
  for (const Point& p : points) {
    if (!moderate(p[0]) || !moderate(p[1])) return;
    magnitude_ = std::max({magnitude_, std::abs(p[0]), std::abs(p[1])});
  }
  nodes_.reserve(2 * (points.size() / kLeafEdges + 1));
  build(0, static_cast<std::uint32_t>(points.size()));
  indexed_ = true;
}

std::int32_t OutlineIndex::build(std::uint32_t begin, std::uint32_t end) {
  const auto at = static_cast<std::int32_t>(nodes_.size());
  nodes_.push_back(Node{kInf, kInf, -kInf, -kInf, begin, end});
  if (end - begin > kLeafEdges) {
    const std::uint32_t mid = begin + (end - begin) / 2;
    const std::int32_t left = build(begin, mid);
    const std::int32_t right = build(mid, end);
    Node& n = nodes_[at];
    const Node &l = nodes_[left], &r = nodes_[right];
    n.left = left;
    n.right = right;
    n.x0 = std::min(l.x0, r.x0);
    n.y0 = std::min(l.y0, r.y0);
    n.x1 = std::max(l.x1, r.x1);
    n.y1 = std::max(l.y1, r.y1);
    return at;
  }
  Node& n = nodes_[at];
  for (std::uint32_t i = begin; i <= end; ++i) {
    const Point& p = point(i);
    n.x0 = std::min(n.x0, p[0]);
    n.y0 = std::min(n.y0, p[1]);
    n.x1 = std::max(n.x1, p[0]);
    n.y1 = std::max(n.y1, p[1]);
  }
  return at;
}

bool OutlineIndex::usable(const Rect& r, double& slack) const {
  if (!indexed_) return false;
  const double values[] = {r.x, r.y, r.w, r.h, r.x + r.w, r.y + r.h};
  double largest = magnitude_;
  for (double v : values) {
    if (!moderate(v)) return false;
    largest = std::max(largest, std::abs(v));
  }
  slack = 1e-9 * (1 + largest);
  return true;
}

double OutlineIndex::nearest(const Point& p, double slack, double stop) const {
  auto bound = [&](const Node& n) {
    const double dx = std::max({n.x0 - p[0], 0.0, p[0] - n.x1});
    const double dy = std::max({n.y0 - p[1], 0.0, p[1] - n.y1});
    return std::sqrt(dx * dx + dy * dy) - slack;
  };
  double best = kInf;
  Walk walk(0);
  while (!walk.empty()) {
    const Node& n = nodes_[walk.pop()];
    if (bound(n) > best) continue;
    if (n.left < 0) {
      for (std::uint32_t i = n.begin; i < n.end; ++i)
        best = std::min(best, geometry::segment_distance(p, point(i), point(i + 1)));
      if (best < stop) return best;
      continue;
    }
    const bool left_first = bound(nodes_[n.left]) <= bound(nodes_[n.right]);
    walk.push(left_first ? n.right : n.left);
    walk.push(left_first ? n.left : n.right);
  }
  return best;
}

bool OutlineIndex::inside(const Point& p, double slack) const {
  bool odd = false;
  Walk walk(0);
  while (!walk.empty()) {
    const Node& n = nodes_[walk.pop()];
    if (p[1] < n.y0 || n.y1 <= p[1]) continue;  // every edge end on one side of the row: no crossing
    if (n.x1 + slack <= p[0]) continue;         // every crossing at or left of p
    if (p[0] < n.x0 - slack) {
      // Every crossing right of p: the chain's crossings of the row are odd exactly when its two ends
      // lie on different sides of it.
      odd ^= (point(n.begin)[1] > p[1]) != (point(n.end)[1] > p[1]);
      continue;
    }
    if (n.left < 0) {
      for (std::uint32_t i = n.begin; i < n.end; ++i) odd ^= geometry::toggles(p, point(i), point(i + 1));
      continue;
    }
    walk.push(n.left);
    walk.push(n.right);
  }
  return odd;
}

double OutlineIndex::deepest(const Rect& r, double slack, double stop) const {
  const double mx = r.x + r.w / 2, my = r.y + r.h / 2;
  double best = 0;
  Walk walk(0);
  while (!walk.empty()) {
    const Node& n = nodes_[walk.pop()];
    // The deepest any point of the box can lie: at the box point nearest the middle of r.
    const Point nearest_middle{std::clamp(mx, n.x0, n.x1), std::clamp(my, n.y0, n.y1)};
    if (geometry::depth(nearest_middle, r) + slack <= best) continue;
    if (n.left < 0) {
      for (std::uint32_t i = n.begin; i < n.end; ++i) best = std::max(best, geometry::depth(point(i), r));
      if (best > stop) return best;
      continue;
    }
    walk.push(n.left);
    walk.push(n.right);
  }
  return best;
}

double OutlineIndex::clearance(const Rect& r) const {
  double slack = 0;
  if (!usable(r, slack)) return rect_clearance(points_, r);
  double result = kInf;
  for (const Point& s : geometry::edge_samples(r)) {
    const double d = nearest(s, slack, -kInf);
    result = std::min(result, inside(s, slack) ? d : -d);
  }
  const double m = deepest(r, slack, kInf);
  if (m > 0) result = std::min(result, -m);
  return result;
}

bool OutlineIndex::clears(const Rect& r, double target) const {
  double slack = 0;
  if (!usable(r, slack) || std::isnan(target)) return rect_clearance(points_, r) >= target;
  // The clearance is the smallest of its terms: it reaches the target when every term does.
  for (const Point& s : geometry::edge_samples(r)) {
    if (inside(s, slack)) {
      if (!(nearest(s, slack, target) >= target)) return false;
    } else if (!(-nearest(s, slack, -target) >= target)) {
      return false;
    }
  }
  const double m = deepest(r, slack, std::max(0.0, -target));
  return !(m > 0) || -m >= target;
}

std::optional<std::pair<double, double>> OutlineIndex::column(double x) const {
  if (!indexed_ || !moderate(x)) return outline_column(points_, x);
  double top = kInf, bottom = -kInf;
  // Left before right: the crossings are met in outline order, as by the all-pairs routine.
  Walk walk(0);
  while (!walk.empty()) {
    const Node& n = nodes_[walk.pop()];
    if (x < n.x0 || n.x1 <= x) continue;  // every edge end on one side of the line: no crossing
    if (n.left < 0) {
      for (std::uint32_t i = n.begin; i < n.end; ++i) {
        const Point &p = point(i), &q = point(i + 1);
        if (!geometry::crosses_column(p, q, x)) continue;
        const double y = geometry::column_crossing(p, q, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
      continue;
    }
    walk.push(n.right);
    walk.push(n.left);
  }
  if (!std::isfinite(top) || !(bottom > top)) return std::nullopt;
  return std::pair{top, bottom};
}

}  // namespace quorvina::core::adapt
