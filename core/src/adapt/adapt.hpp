// Size adaptation of a design unit: moves and scales the artwork and the separate items placed on one
// pattern piece in its base size so that they sit the same way on the piece of another size.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace quorvina::core::adapt {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};
using Point = std::array<double, 2>;
// [a, b, c, d, e, f]: (x, y) -> (a·x + c·y + e, b·x + d·y + f).
using Matrix = std::array<double, 6>;

enum class Fit { Cover, Stretch, Bands };
enum class Anchor { Center, Top };
enum class Fix { None, Moved, Tight };
enum class Hold { Top, Bottom, Span };

struct AdaptRequest {
  Rect baseFrame;
  Rect frame;
  Fit fit = Fit::Cover;
  Anchor anchor = Anchor::Center;
  std::optional<Rect> content;
  std::vector<std::optional<Rect>> contentBoxes;
  std::vector<Rect> items;
  std::optional<double> elementPercent;
  std::optional<std::vector<Point>> baseOutline;
  std::optional<std::vector<Point>> outline;
};

struct AdaptResult {
  std::vector<Matrix> contents;
  std::vector<Matrix> items;
  std::vector<Fix> fixes;
  std::vector<Hold> holds;
};

// Bounds of a request, far above any real piece: the fixing search tests up to 1,952 candidates per item,
// each against the other items and, through the outline index, about log(points) edges per sample.
inline constexpr std::size_t kMaxItems = 100;
inline constexpr std::size_t kMaxOutlinePoints = 200'000;
inline constexpr std::size_t kMaxContentBoxes = 10'000;

// The matrix that maps content box C, laid out in base frame B, onto target frame A.
Matrix fit_transform(const Rect& c, const Rect& a, const Rect& b, bool uniform, bool top);
// The smallest present box that contains R (0.5 tolerance); the earliest on equal areas.
std::optional<Rect> pick_container(std::span<const std::optional<Rect>> boxes, const Rect& r);
// Signed clearance of R inside the closed polygon (positive inside), testing every edge and point.
double rect_clearance(std::span<const Point> polygon, const Rect& r);
// The smallest and largest y at which the closed polygon crosses the vertical line at x, testing every
// edge; nothing when there is no such pair with bottom > top.
std::optional<std::pair<double, double>> outline_column(std::span<const Point> polygon, double x);
// R under M.
Rect rect_under(const Matrix& m, const Rect& r);

// The questions that the item steps ask of an outline.
class OutlineGeometry {
 public:
  virtual ~OutlineGeometry() = default;
  virtual double clearance(const Rect& r) const = 0;                            // rect_clearance
  virtual bool clears(const Rect& r, double target) const = 0;                  // rect_clearance >= target
  virtual std::optional<std::pair<double, double>> column(double x) const = 0;  // outline_column
};

// The answers of rect_clearance and outline_column themselves, every edge and point tested: the reference
// that the outline index (outline.hpp) answers as.
class AllPairsOutline final : public OutlineGeometry {
 public:
  // Keeps a view of the points: they must outlive it.
  explicit AllPairsOutline(std::span<const Point> points) : points_(points) {}
  double clearance(const Rect& r) const override { return rect_clearance(points_, r); }
  bool clears(const Rect& r, double target) const override { return rect_clearance(points_, r) >= target; }
  std::optional<std::pair<double, double>> column(double x) const override {
    return outline_column(points_, x);
  }

 private:
  std::span<const Point> points_;
};

AdaptResult adapt_design(const AdaptRequest& request);
// The same with the given answers for the base outline and the target outline (used only when both
// outlines of the request are usable).
AdaptResult adapt_design(const AdaptRequest& request, const OutlineGeometry& base,
                         const OutlineGeometry& target);

// The request as the page sends it; faults are the JSON reader's descriptions.
json::Result<AdaptRequest> read_adapt_request(const json::Value& v);
// The result record: contents, items, fixes, holds (non-finite numbers are written as null).
json::Ordered adapt_result_json(const AdaptResult& result);

}  // namespace quorvina::core::adapt
