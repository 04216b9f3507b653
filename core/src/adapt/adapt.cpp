/*
 * Works out one matrix per content box and per item that carries it from the base frame to the
 * frame of another size. JSON is checked and read into an AdaptRequest, adapt_design builds an
 * index over each outline and passes both to its second overload, and the result is written back
 * as JSON. That overload places contents and items first and only then repairs items, since a
 * repair compares an item with the current matrices of its neighbours. Results match their inputs
 * by position, so nothing may be skipped or reordered.
 */
#include "adapt/adapt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "adapt/geometry.hpp"
#include "adapt/outline.hpp"

namespace quorvina::core::adapt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands in for boxes that are absent, which still need an entry in the result.
constexpr Matrix kIdentity{1, 0, 0, 1, 0, 0};

double cx(const Rect& r) {
  return r.x + r.w / 2;
}
double cy(const Rect& r) {
  return r.y + r.h / 2;
}

// Each side may fall short by half a unit: a box from 0 to 100 still covers a range from -0.4 to
// 100.4.
bool covers(const Rect& box, const Rect& r) {
  return box.x <= r.x + 0.5 && box.y <= r.y + 0.5 && box.x + box.w >= r.x + r.w - 0.5 &&
         box.y + box.h >= r.y + r.h - 0.5;
}

// The larger of the horizontal and vertical separations, negative when the rectangles overlap. For
// 10 x 10 at (0, 0) and 5 x 5 at (13, 2) it is max(3, -7) = 3. Diagonal neighbours get the larger
// axis distance, not the straight-line one.
double gap(const Rect& p, const Rect& q) {
  return std::max(std::max(q.x - (p.x + p.w), p.x - (q.x + q.w)),
                  std::max(q.y - (p.y + p.h), p.y - (q.y + q.h)));
}

// The IEEE 754 total order of floats: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
bool total_less(double p, double q) {
  // For a negative number the shift gives a mask of all bits but the sign, and the XOR reverses
  // the order of magnitudes; a positive number keeps its bits. The keys then compare as plain
  // signed integers.
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(p) < key(q);
}

// Scales by s so that (x, y) lands on (nx, ny). With s = 2, (10, 5) to (30, 20) gives the offsets
// 10 and 10.
Matrix scale_about(double s, double x, double y, double nx, double ny) {
  return {s, 0, 0, s, nx - s * x, ny - s * y};
}

}  // namespace

// Reads only the scales and offsets. That is enough because the matrices built here have zero b
// and c; a rotated or skewed one would give a wrong rectangle.
Rect rect_under(const Matrix& m, const Rect& r) {
  return {r.x * m[0] + m[4], r.y * m[3] + m[5], r.w * m[0], r.h * m[3]};
}

Matrix fit_transform(const Rect& c, const Rect& a, const Rect& b, bool uniform, bool top) {
  // Frames of equal size need only a shift, so the artwork keeps its exact scale whatever the fit
  // and anchor.
  if (std::abs(a.w - b.w) < 0.5 && std::abs(a.h - b.h) < 0.5) return {1, 0, 0, 1, a.x - b.x, a.y - b.y};
  const double rw = c.w / b.w, rh = c.h / b.h;
  // Content between 0.9 and 1.5 times the base frame on both axes is treated as a background that
  // has to fill the target.
  const bool near = rw >= 0.9 && rw <= 1.5 && rh >= 0.9 && rh <= 1.5;
  // A background is scaled by its own size, other content by the frame's. With base 100 x 200,
  // content 120 x 220 and target 150 x 240, u is 150 / 120 = 1.25; content too small to be near
  // would get 150 / 100 = 1.5.
  const double u = near ? std::max(a.w / c.w, a.h / c.h) : std::max(a.w / b.w, a.h / b.h);
  const double sx = uniform ? u : a.w / b.w;
  const double sy = uniform ? u : a.h / b.h;
  const double ccx = cx(c), ccy = cy(c);
  // Smaller content keeps its scaled offset from the frame centre, while a background is centred.
  const double tx = near ? 0 : (ccx - cx(b)) * sx;
  const double ty = near ? 0 : (ccy - b.y - b.h / 2) * sy;
  const double nx = a.x + a.w / 2 + tx;
  // The top anchor keeps the scaled distance from the frame's upper edge to the content centre,
  // for backgrounds too.
  const double ny = top ? a.y + (ccy - b.y) * sy : a.y + a.h / 2 + ty;
  return {sx, 0, 0, sy, nx - sx * ccx, ny - sy * ccy};
}

std::optional<Rect> pick_container(std::span<const std::optional<Rect>> boxes, const Rect& r) {
  std::optional<Rect> best;
  double best_area = 0;
  for (const auto& box : boxes) {
    if (!box || !covers(*box, r)) continue;
    const double area = box->w * box->h;
    // The strict comparison keeps the earlier box on equal areas, and the total order gives a
    // definite answer even for a NaN area.
    if (!best || total_less(area, best_area)) {
      best = box;
      best_area = area;
    }
  }
  return best;
}

// Takes the worst of the samples along the rectangle's edges, each measured to its nearest polygon
// edge and made negative when outside. An empty polygon gives minus infinity, as every sample
// counts as outside.
double rect_clearance(std::span<const Point> poly, const Rect& r) {
  double result = kInf;
  const std::size_t n = poly.size();
  for (const Point& s : geometry::edge_samples(r)) {
    double d = kInf;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
      const Point& p = poly[i];
      const Point& q = poly[(i + 1) % n];
      d = std::min(d, geometry::segment_distance(s, p, q));
      // An odd number of toggles means inside, so the result does not depend on the direction in
      // which the outline is drawn.
      inside ^= geometry::toggles(s, p, q);
    }
    result = std::min(result, inside ? d : -d);
  }
  // A narrow spike can enter between two samples without touching either. Its points lie inside
  // the rectangle, and their depth then makes the clearance negative.
  for (const Point& v : poly) {
    const double m = geometry::depth(v, r);
    if (m > 0) result = std::min(result, -m);
  }
  return result;
}

std::optional<std::pair<double, double>> outline_column(std::span<const Point> poly, double x) {
  // The inverted start values stay infinite when nothing crosses, which the final test recognises.
  double top = kInf, bottom = -kInf;
  const std::size_t n = poly.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = poly[i];
    const Point& q = poly[(i + 1) % n];
    if (geometry::crosses_column(p, q, x)) {
      const double y = geometry::column_crossing(p, q, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // Crossings at 10, 40, 60 and 90 give {10, 90}, so gaps within the column are ignored. The
  // negated comparison also rejects NaN, and callers may divide by bottom - top.
  if (!std::isfinite(top) || !(bottom > top)) return std::nullopt;
  return std::pair{top, bottom};
}

AdaptResult adapt_design(const AdaptRequest& q) {
  // An absent outline is indexed as an empty list. The other overload then finds the outlines
  // unusable and asks neither index anything.
  static const std::vector<Point> kNone;
  const OutlineIndex base(q.baseOutline ? *q.baseOutline : kNone);
  const OutlineIndex target(q.outline ? *q.outline : kNone);
  return adapt_design(q, base, target);
}

AdaptResult adapt_design(const AdaptRequest& q, const OutlineGeometry& base_outline,
                         const OutlineGeometry& outline) {
  AdaptResult out;
  const Rect& B = q.baseFrame;
  const Rect& F = q.frame;
  const double ratio = F.w / B.w;

  // 1. Content transforms.
  if (q.content && q.content->w != 0 && q.content->h != 0) {
    const Rect& content = *q.content;
    // The smallest box that covers the whole base frame acts as the background; there may be none.
    const auto K = pick_container(q.contentBoxes, B);
    // Below 0.85 a Bands request takes the other branch, where it behaves like Cover.
    if (q.fit == Fit::Bands && ratio >= 0.85) {
      const double cw = K ? K->w : content.w;
      // A narrower frame shrinks everything by the width ratio. A wider one enlarges only as far
      // as needed: for a frame 120 wide, a 130 background stays at 1 and a 110 one gets 120 / 110.
      const double sc = ratio < 1 ? ratio : (cw >= F.w ? 1 : F.w / cw);
      // Height still to be filled after scaling, negative when the scaled base is too tall. A base
      // height of 200 at scale 1 in a frame of 230 leaves 30.
      const double extra = F.h - sc * B.h;
      for (const auto& box : q.contentBoxes) {
        if (!box) {
          out.contents.push_back(kIdentity);
          continue;
        }
        const Rect& b = *box;
        double top = F.y + sc * (b.y - B.y);
        const double left = cx(F) + (b.x - cx(B)) * sc;
        double sy = sc;
        // Boxes that start in the lower 40% of the base move by the extra height, keeping their
        // distance to the bottom edge. Those above keep their top and take up the extra by
        // stretching.
        if ((b.y - B.y) / B.h >= 0.6) {
          top += extra;
        } else {
          const double H = sc * b.h;
          // A scaled height of 100 with 30 extra gives a factor of 1.3. A box without height
          // cannot be stretched and would divide by zero.
          sy = H == 0 ? sc : sc * (H + extra) / H;
        }
        out.contents.push_back({sc, 0, 0, sy, left - sc * b.x, top - sy * b.y});
      }
    } else {
      const bool uniform = q.fit != Fit::Stretch;
      const bool top = q.anchor == Anchor::Top;
      Matrix m = fit_transform(content, F, B, uniform, top);
      // The content fit can leave the background short of the frame, so the fit is then repeated
      // from the background itself.
      if (K && !covers(rect_under(m, *K), F)) {
        m = fit_transform(*K, F, B, uniform, top);
        const Rect k2 = rect_under(m, *K);
        // Closes a remaining gap at one side. For a frame from 0 to 100, a background from 5 to
        // 110 moves by -5 and one from -10 to 95 by +5; one that already covers the frame stays
        // put.
        m[4] += std::max(std::min(F.x - k2.x, 0.0), F.x + F.w - (k2.x + k2.w));
        m[5] += std::max(std::min(F.y - k2.y, 0.0), F.y + F.h - (k2.y + k2.h));
      }
      // One matrix for all boxes, absent ones included, keeps their layout relative to each other.
      out.contents.assign(q.contentBoxes.size(), m);
    }
  }

  // 2. Item scale.
  double s = ratio;
  // An explicit percentage wins, 80 giving 0.8, and zero counts as not given. Otherwise items keep
  // their size for width ratios from 0.85 to 1.2 and follow the ratio outside that range.
  if (q.elementPercent && *q.elementPercent != 0)
    s = *q.elementPercent / 100;
  else if (ratio >= 0.85 && ratio <= 1.2)
    s = 1;

  // 3. Outlines.
  const bool usable = q.baseOutline && q.outline && q.baseOutline->size() >= 3 && q.outline->size() >= 3;

  // 4. Item placement.
  for (const Rect& I : q.items) {
    const double icx = cx(I), icy = cy(I);
    const double nx = cx(F) + (icx - cx(B)) * ratio;
    double ny;
    Hold hold = Hold::Span;
    std::optional<std::pair<double, double>> base_col, target_col;
    if (usable) {
      // The base column is taken at the item's old centre and the target column at its new one, so
      // that each position is measured against its own piece.
      base_col = base_outline.column(icx);
      target_col = outline.column(nx);
    }
    if (base_col && target_col) {
      const auto [topB, botB] = *base_col;
      const auto [topN, botN] = *target_col;
      const double t = (icy - topB) / (botB - topB);
      // With a base column from 0 to 200, a target from 10 to 250 and s = 1, an item centred at 40
      // goes to 10 + 40 = 50 and one at 160 to 250 - 40 = 210. An item taller than 45% of the
      // column keeps its relative position instead, as neither edge alone should place it.
      if (I.h > 0.45 * (botB - topB)) {
        ny = topN + t * (botN - topN);
      } else if (t < 0.5) {
        hold = Hold::Top;
        ny = topN + (icy - topB) * s;
      } else {
        hold = Hold::Bottom;
        ny = botN - (botB - icy) * s;
      }
    } else {
      // Without both columns the height follows the frames, and the hold stays Span.
      ny = F.y + (icy - B.y) * F.h / B.h;
    }
    out.items.push_back(scale_about(s, icx, icy, nx, ny));
    out.holds.push_back(hold);
  }
  out.fixes.assign(q.items.size(), Fix::None);
  // Without two usable outlines no item is repaired, not even for its distance to neighbours.
  if (!usable) return out;

  // 5. Fixing: each item in order against the outline and its neighbours' current positions.
  const std::size_t n = q.items.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Rect& I = q.items[i];
    // An item that already touched or crossed the outline in the base is not required to clear it
    // now.
    const double c0 = base_outline.clearance(I);
    const bool clearance_applies = c0 > 0;
    // Asks for the base clearance, at most 8, less a tolerance of 0.5: 20 becomes 7.5 and 3
    // becomes 2.5.
    const double target = std::min(c0, 8.0) - 0.5;
    std::vector<std::pair<std::size_t, double>> neighbours;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double g = gap(I, q.items[j]);
      // Only pairs that were apart in the base must stay apart, by at most 5. Items that touched
      // or overlapped may go on doing so.
      if (g > 0) neighbours.emplace_back(j, std::min(g, 5.0));
    }
    auto acceptable = [&](const Matrix& m) {
      const Rect moved = rect_under(m, I);
      if (clearance_applies && !outline.clears(moved, target)) return false;
      // Uses the neighbours' current matrices: earlier items may already have been repaired, later
      // ones are still where step 4 put them. The result therefore depends on item order.
      for (const auto& [j, wanted] : neighbours)
        if (!(gap(moved, rect_under(out.items[j], q.items[j])) >= wanted - 0.5)) return false;
      return true;
    };
    const Matrix M = out.items[i];
    if (acceptable(M)) continue;

    const Rect N = rect_under(M, I);
    const double ncx = cx(N), ncy = cy(N);
    static constexpr int kDown[] = {1};
    static constexpr int kUp[] = {-1};
    static constexpr int kBoth[] = {1, -1};
    // An item held at the top can only move down, away from that edge, and one held at the bottom
    // only up. Span tries both ways, down first.
    std::span<const int> dirs = out.holds[i] == Hold::Top      ? std::span<const int>(kDown)
                                : out.holds[i] == Hold::Bottom ? std::span<const int>(kUp)
                                                               : std::span<const int>(kBoth);
    std::optional<Matrix> best;
    double best_cost = 0;
    // Tries scales from 1 down to 0.7. The limit sits just under 0.7 so that rounding from
    // repeated subtraction does not drop the last step.
    for (double sg = 1.0; sg >= 0.699999999; sg -= 0.02) {
      for (int delta = 0; delta <= 60; ++delta) {
        // A shrink step of 0.02 costs as much as moving 4 units, so a short move is preferred to
        // shrinking.
        const double cost = 200 * (1 - sg) + delta;
        // The cost grows with delta, so the rest of this scale cannot win either. On a tie the
        // candidate found earlier stays, which is the larger one.
        if (best && cost >= best_cost) break;
        for (int u : dirs) {
          // Shrinks about the placed centre, then shifts vertically, so the horizontal centre does
          // not change.
          const Matrix cand{sg * M[0],
                            sg * M[1],
                            sg * M[2],
                            sg * M[3],
                            sg * M[4] + (1 - sg) * ncx,
                            sg * M[5] + (1 - sg) * ncy + u * delta};
          if (acceptable(cand)) {
            best = cand;
            best_cost = cost;
            break;
          }
        }
      }
    }
    if (best) {
      out.items[i] = *best;
      out.fixes[i] = Fix::Moved;
    } else {
      // No candidate fits, so the item keeps its placement from step 4 and is only marked.
      out.fixes[i] = Fix::Tight;
    }
  }
  return out;
}

// ---- reading and writing ----

namespace {

json::Result<Rect> read_rect(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "Rect"));
  QV_TRY(x, o.req<double>("x"));
  QV_TRY(y, o.req<double>("y"));
  QV_TRY(w, o.req<double>("w"));
  QV_TRY(h, o.req<double>("h"));
  return Rect{x, y, w, h};
}

json::Result<std::optional<Rect>> read_opt_rect(const json::Value& v) {
  // Null is a valid absent box, returned as an empty optional, so that later boxes keep their
  // positions.
  if (v.is_null()) return std::optional<Rect>{};
  QV_TRY(r, read_rect(v));
  return std::optional<Rect>{r};
}

// The value must be an array, which callers check first.
std::string too_long(const json::Value& v, std::size_t limit, std::string_view what) {
  return "invalid length " + std::to_string(v.items().size()) + ", expected at most " +
         std::to_string(limit) + " " + std::string(what) + json::at(v);
}

json::Result<std::optional<std::vector<Point>>> read_outline(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // A missing key and null both mean that there is no outline.
  if (!v || v->is_null()) return std::optional<std::vector<Point>>{};
  if (!v->is_array()) return std::unexpected(json::detail::invalid_type(*v, "a sequence"));
  // The limit is tested before memory is reserved for the points.
  if (v->items().size() > kMaxOutlinePoints)
    return std::unexpected(too_long(*v, kMaxOutlinePoints, "points"));
  std::vector<Point> pts;
  pts.reserve(v->items().size());
  for (const auto& p : v->items()) {
    if (!p.is_array()) return std::unexpected(json::detail::invalid_type(p, "a tuple of size 2"));
    if (p.items().size() != 2)
      return std::unexpected("invalid length " + std::to_string(p.items().size()) +
                             ", expected a tuple of size 2" + json::at(p));
    QV_TRY(x, json::as<double>(p.items()[0]));
    QV_TRY(y, json::as<double>(p.items()[1]));
    pts.push_back({x, y});
  }
  return std::optional<std::vector<Point>>{std::move(pts)};
}

template <class E, std::size_t N>
json::Result<E> read_word(const json::Object& o, std::string_view key,
                          const std::pair<std::string_view, E> (&words)[N]) {
  const json::Value* v = o.find(key);
  if (!v) return std::unexpected(o.missing(key));
  if (!v->is_string()) return std::unexpected(json::detail::invalid_type(*v, "a string"));
  for (const auto& [word, e] : words)
    if (v->string() == word) return e;
  // Builds the list for the message: three words give `cover`, `stretch` or `bands`, two give
  // `center` or `top`.
  std::string expected;
  for (std::size_t i = 0; i < N; ++i)
    expected += (i ? (i + 1 == N ? " or `" : ", `") : "`") + std::string(words[i].first) + "`";
  return std::unexpected("unknown variant " + json::dump(json::Json(v->string())) + ", expected one of " +
                         expected + json::at(*v));
}

}  // namespace

json::Result<AdaptRequest> read_adapt_request(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "AdaptRequest"));
  AdaptRequest q;
  // Reused for each lookup. Members are checked in this order, so a request with several faults
  // reports the first one met here.
  const json::Value* f;
  if (!(f = o.find("baseFrame"))) return std::unexpected(o.missing("baseFrame"));
  QV_TRY(base, read_rect(*f));
  q.baseFrame = base;
  if (!(f = o.find("frame"))) return std::unexpected(o.missing("frame"));
  QV_TRY(frame, read_rect(*f));
  q.frame = frame;
  static constexpr std::pair<std::string_view, Fit> kFits[] = {
      {"cover", Fit::Cover}, {"stretch", Fit::Stretch}, {"bands", Fit::Bands}};
  static constexpr std::pair<std::string_view, Anchor> kAnchors[] = {{"center", Anchor::Center},
                                                                     {"top", Anchor::Top}};
  QV_TRY(fit, read_word(o, "fit", kFits));
  q.fit = fit;
  QV_TRY(anchor, read_word(o, "anchor", kAnchors));
  q.anchor = anchor;
  if ((f = o.find("content"))) {
    QV_TRY(content, read_opt_rect(*f));
    q.content = content;
  }
  // The key is required, but null is accepted and leaves the list empty; items below must be an
  // array.
  if (!(f = o.find("contentBoxes"))) return std::unexpected(o.missing("contentBoxes"));
  if (!f->is_null()) {
    if (!f->is_array()) return std::unexpected(json::detail::invalid_type(*f, "a sequence"));
    if (f->items().size() > kMaxContentBoxes) return std::unexpected(too_long(*f, kMaxContentBoxes, "boxes"));
    for (const auto& b : f->items()) {
      QV_TRY(box, read_opt_rect(b));
      q.contentBoxes.push_back(box);
    }
  }
  if (!(f = o.find("items"))) return std::unexpected(o.missing("items"));
  if (!f->is_array()) return std::unexpected(json::detail::invalid_type(*f, "a sequence"));
  if (f->items().size() > kMaxItems) return std::unexpected(too_long(*f, kMaxItems, "items"));
  for (const auto& b : f->items()) {
    QV_TRY(item, read_rect(b));
    q.items.push_back(item);
  }
  QV_TRY(percent, o.opt<std::optional<double>>("elementPercent", std::nullopt));
  q.elementPercent = percent;
  QV_TRY(base_outline, read_outline(o, "baseOutline"));
  q.baseOutline = std::move(base_outline);
  QV_TRY(outline, read_outline(o, "outline"));
  q.outline = std::move(outline);
  return q;
}

json::Ordered adapt_result_json(const AdaptResult& r) {
  auto matrices = [](const std::vector<Matrix>& ms) {
    json::Ordered a = json::Ordered::array();
    for (const auto& m : ms) {
      json::Ordered row = json::Ordered::array();
      // JSON has no infinity or NaN; a null in their place keeps each row six entries long.
      for (double x : m) row.push_back(std::isfinite(x) ? json::Ordered(x) : json::Ordered(nullptr));
      a.push_back(std::move(row));
    }
    return a;
  };
  // Fixes and holds have one word per item, in the order of the items array, so a reader can join
  // them by index.
  json::Ordered fixes = json::Ordered::array();
  for (Fix f : r.fixes) fixes.push_back(f == Fix::None ? "none" : f == Fix::Moved ? "moved" : "tight");
  json::Ordered holds = json::Ordered::array();
  for (Hold h : r.holds) holds.push_back(h == Hold::Top ? "top" : h == Hold::Bottom ? "bottom" : "span");
  json::Ordered out = json::Ordered::object();
  out["contents"] = matrices(r.contents);
  out["items"] = matrices(r.items);
  out["fixes"] = std::move(fixes);
  out["holds"] = std::move(holds);
  return out;
}

}  // namespace quorvina::core::adapt
