// Outlines of one shape: from pixel boundaries to smoothed cubic path data.
#include "vectorize/outline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>

namespace quorvina::vectorize::detail {

namespace {

// Directions in turning order: right, down, left, up (a right turn on screen is the next one).
constexpr std::int32_t kDx[4] = {1, 0, -1, 0};
constexpr std::int32_t kDy[4] = {0, 1, 0, -1};

// Whether the boundary edge leaving vertex (x, y) in direction d exists (shape on its right).
bool edge_from(const Mask& m, std::int32_t x, std::int32_t y, int d) {
  // Vertex (x, y) is the top-left corner of pixel (x, y), so the pixels around it are the ones at
  // x - 1 or x and y - 1 or y. Going right, the pixel below the edge must be set and the one above
  // it clear. Mask::at is false outside the mask, so the border needs no special case.
  switch (d) {
    case 0:
      return m.at(x, y) && !m.at(x, y - 1);
    case 1:
      return m.at(x - 1, y) && !m.at(x, y);
    case 2:
      return m.at(x - 1, y - 1) && !m.at(x - 1, y);
    default:
      return m.at(x, y - 1) && !m.at(x - 1, y - 1);
  }
}

// The sign tells the turn from a to b: with y pointing down, right then down, (1, 0) to (0, 1),
// gives 1, a right turn.
std::int64_t cross(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
  return ax * by - ay * bx;
}

// Measures to the endless line through a and b. A piece that runs round the whole loop has a equal
// to b and so no line; the distance to that point is used instead of dividing by zero.
double dist_to_chord(PointF p, PointF a, PointF b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len = std::hypot(dx, dy);
  if (len < 1e-12) return std::hypot(p.x - a.x, p.y - a.y);
  return std::abs((p.x - a.x) * dy - (p.y - a.y) * dx) / len;
}

// A vector too short to have a direction gives {0, 0}; fit_cubic then falls back and leaves that
// control point on its end point.
PointF unit(double x, double y) {
  double len = std::hypot(x, y);
  if (len < 1e-12) return {0, 0};
  return {x / len, y / len};
}

}  // namespace

// Starts a loop at each set pixel whose top side is open and not yet walked, then follows the
// boundary and marks the top sides it passes, so no loop is found twice. `spans` must list every
// set pixel, because marks can fall on any of them and only those on the spans are cleared at the
// end.
std::vector<std::vector<PointI>> trace_spans(const Mask& m, std::span<const Span> spans,
                                             std::vector<std::uint8_t>& visited, std::uint64_t budget,
                                             bool& over) {
  std::vector<std::vector<PointI>> loops;
  std::uint64_t total = 0;
  over = false;
  for (const Span& span : spans) {
    const std::int32_t y = span.y;
    for (std::int32_t x = span.x0; x < span.x1 && !over; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * m.w + x;
      if (visited[i] || m.at(x, y - 1)) continue;
      // Every loop holds a top edge; the first one met in raster order starts at a corner.
      std::vector<PointI> loop;
      loop.push_back({x + m.x0, y + m.y0});
      std::int32_t vx = x, vy = y;
      int d = 0;
      for (;;) {
        if (d == 0) visited[static_cast<std::size_t>(vy) * m.w + vx] = 1;
        vx += kDx[d];
        vy += kDy[d];
        // In the rows "#." and ".#" the walk comes down the right side of the first pixel to (1,
        // 1) and turns along its bottom instead of crossing to the second. If neither this turn
        // nor straight on has an edge, only the left turn remains.
        int next = (d + 1) & 3;  // a right turn first keeps corner-touching pixels apart
        if (!edge_from(m, vx, vy, next)) {
          next = d;
          if (!edge_from(m, vx, vy, next)) next = (d + 3) & 3;
        }
        // Being back at the start vertex is not enough, since a loop can pass it twice. Round a
        // hole of the clear pixels (2, 1) and (1, 2) the walk starts at (2, 2), returns there
        // going down and leaves to the left; it closes only when the next step is the first one
        // again.
        if (vx == x && vy == y && next == 0) break;
        if (next != d) loop.push_back({vx + m.x0, vy + m.y0});
        d = next;
      }
      // Checked once a loop is complete, so a long loop is walked to its end before it counts.
      // Exactly `budget` vertices still pass.
      total += loop.size();
      if (total > budget)
        over = true;
      else
        loops.push_back(std::move(loop));
    }
  }
  // Runs after an overrun too, so `visited` is all zero again on return.
  for (const Span& span : spans)
    std::fill_n(visited.begin() + static_cast<std::ptrdiff_t>(span.y) * m.w + span.x0, span.x1 - span.x0,
                std::uint8_t{0});
  if (over) loops.clear();
  return loops;
}

std::vector<std::vector<PointI>> trace_loops(const Mask& m, std::uint64_t budget, bool& over) {
  std::vector<Span> spans;
  for (std::int32_t y = 0; y < m.h; ++y) {
    for (std::int32_t x = 0; x < m.w;) {
      if (!m.at(x, y)) {
        ++x;
        continue;
      }
      std::int32_t end = x + 1;
      while (end < m.w && m.at(end, y)) ++end;
      spans.push_back({y, x, end});
      x = end;
    }
  }
  std::vector<std::uint8_t> visited(m.bits.size(), 0);
  return trace_spans(m, spans, visited, budget, over);
}

std::vector<PointF> remove_staircase(const std::vector<PointI>& p) {
  const std::size_t n = p.size();
  std::vector<PointF> out;
  if (n < 5) {
    for (const auto& q : p) out.push_back({double(q.x), double(q.y)});
    return out;
  }
  std::vector<int> turn(n);
  std::vector<std::int64_t> seg(n);  // length of the segment leaving each point
  for (std::size_t i = 0; i < n; ++i) {
    const PointI& a = p[(i + n - 1) % n];
    const PointI& b = p[i];
    const PointI& c = p[(i + 1) % n];
    std::int64_t t = cross(b.x - a.x, b.y - a.y, c.x - b.x, c.y - b.y);
    turn[i] = t > 0 ? 1 : (t < 0 ? -1 : 0);
    seg[i] = std::abs(std::int64_t{c.x} - b.x) + std::abs(std::int64_t{c.y} - b.y);
  }
  // An inner corner between two outer ones with a one-pixel side is a step of a staircase.
  std::vector<bool> step(n, false);
  // Starts at 1 so that point 0 is kept whatever its turn. Two neighbours are never both steps,
  // since a step needs outer corners on both sides.
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t h = i - 1, j = (i + 1) % n;
    step[i] = turn[i] < 0 && turn[h] > 0 && turn[j] > 0 && (seg[h] == 1 || seg[i] == 1);
  }
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (step[i]) continue;
    PointF q{double(p[i].x), double(p[i].y)};
    // An outer corner next to removed steps moves a quarter of the way towards each, so that the
    // diagonal runs midway between the outer and inner corners.
    std::size_t h = (i + n - 1) % n, j = (i + 1) % n;
    // Outer corner (2, 1) between the steps (1, 1) and (2, 2) gets dx = -1, dy = 1 and moves to
    // (1.75, 1.25): from x - y = 1 to 0.5, halfway to the inner corners at 0.
    double dx = 0, dy = 0;
    if (step[h]) dx += p[h].x - p[i].x, dy += p[h].y - p[i].y;
    if (step[j]) dx += p[j].x - p[i].x, dy += p[j].y - p[i].y;
    q.x += dx / 4;
    q.y += dy / 4;
    out.push_back(q);
  }
  return out;
}

// Greedy: from the kept point `a` it reaches as far as every point between stays near the chord,
// then goes on from there. The first chord that fails ends the reach, even if a longer one would
// fit.
std::vector<PointF> limit_penalties(const std::vector<PointF>& q, double tolerance) {
  constexpr std::size_t kMaxRun = 64;
  const std::size_t n = q.size();
  if (n < 4) return q;
  auto at = [&](std::size_t i) { return q[i % n]; };
  std::vector<PointF> out;
  std::size_t a = 0;
  out.push_back(at(0));
  while (a < n) {
    std::size_t end = a + 1;
    // Index n stands for point 0, so the last chord may close the loop but not go past its start.
    for (std::size_t j = a + 2; j <= n && j - a <= kMaxRun; ++j) {
      PointF pa = at(a), pj = at(j);
      bool ok = true;
      for (std::size_t k = a + 1; k < j && ok; ++k) ok = dist_to_chord(at(k), pa, pj) < tolerance;
      if (!ok) break;
      end = j;
    }
    if (end >= n) break;
    out.push_back(at(end));
    a = end;
  }
  return out;
}

// Corners are marked once, on the incoming loop; each round then puts new points between the old
// ones and moves none of those. `corner` grows in step with the points.
std::vector<PointF> smooth(const std::vector<PointF>& loop, const Smoothing& s, std::vector<bool>& corner) {
  const std::size_t n = loop.size();
  corner.assign(n, false);
  if (n < 3) return loop;
  for (std::size_t i = 0; i < n; ++i) {
    const PointF& a = loop[(i + n - 1) % n];
    const PointF& b = loop[i];
    const PointF& c = loop[(i + 1) % n];
    double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
    double angle = std::abs(std::atan2(ux * vy - uy * vx, ux * vx + uy * vy));
    corner[i] = angle >= s.corner_threshold;
  }
  std::vector<PointF> pts = loop;
  const int rounds = std::clamp(s.max_iterations, 0, 10);
  for (int round = 0; round < rounds; ++round) {
    const std::size_t m = pts.size();
    std::vector<PointF> next;
    std::vector<bool> next_corner;
    next.reserve(m * 2);
    next_corner.reserve(m * 2);
    bool split = false;
    for (std::size_t i = 0; i < m; ++i) {
      const PointF& p1 = pts[i];
      const PointF& p2 = pts[(i + 1) % m];
      next.push_back(p1);
      next_corner.push_back(corner[i]);
      bool c1 = corner[i], c2 = corner[(i + 1) % m];
      if (c1 && c2) continue;  // a straight side between two corners stays straight
      if (!(std::hypot(p2.x - p1.x, p2.y - p1.y) > s.length_threshold)) continue;
      // `next` already ends with p1, so the new point and the m - i - 1 old ones still to come
      // would make next.size() + (m - i). Splitting only below the limit leaves room for every old
      // point.
      if (next.size() + (m - i) >= s.max_points) continue;
      // Far neighbours are drawn in to the length of this segment, so that a long side next to a short
      // one does not make the new point overshoot.
      const double len = std::hypot(p2.x - p1.x, p2.y - p1.y);
      auto near = [len](const PointF& from, const PointF& to) {
        double d = std::hypot(to.x - from.x, to.y - from.y);
        if (d <= len || d < 1e-12) return to;
        return PointF{from.x + (to.x - from.x) * len / d, from.y + (to.y - from.y) * len / d};
      };
      const PointF p0 = near(p1, pts[(i + m - 1) % m]);
      const PointF p3 = near(p2, pts[(i + 2) % m]);
      PointF q;
      if (c1) {
        // The point beyond the corner p1 is left out, so that it cannot bend this side. With p1,
        // p2, p3 at 1, 2, 3 the result is (3 + 12 - 3) / 8 = 1.5, the middle.
        q = {(3 * p1.x + 6 * p2.x - p3.x) / 8, (3 * p1.y + 6 * p2.y - p3.y) / 8};
      } else if (c2) {
        q = {(-p0.x + 6 * p1.x + 3 * p2.x) / 8, (-p0.y + 6 * p1.y + 3 * p2.y) / 8};
      } else {
        q = {(-p0.x + 9 * p1.x + 9 * p2.x - p3.x) / 16, (-p0.y + 9 * p1.y + 9 * p2.y - p3.y) / 16};
      }
      next.push_back(q);
      next_corner.push_back(false);
      split = true;
    }
    if (!split) break;
    pts = std::move(next);
    corner = std::move(next_corner);
  }
  return pts;
}

void append_number(double v, std::uint32_t precision, std::string& out) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, static_cast<int>(precision));
  if (r.ec != std::errc()) {  // too long for the buffer: no coordinate of an image is
    out += '0';
    return;
  }
  std::string_view s(buf, r.ptr - buf);
  // Zeros may go only after a decimal point: with precision 0, "10" must not shrink to "1".
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  if (s == "-0") s = "0";
  out.append(s);
}

namespace {

PointF bez(const PointF (&c)[4], double t) {
  double mt = 1 - t;
  double b0 = mt * mt * mt, b1 = 3 * mt * mt * t, b2 = 3 * mt * t * t, b3 = t * t * t;
  return {b0 * c[0].x + b1 * c[1].x + b2 * c[2].x + b3 * c[3].x,
          b0 * c[0].y + b1 * c[1].y + b2 * c[2].y + b3 * c[3].y};
}

// One cubic through q[0] and q.back() with the given end tangents, least squares over chord-length
// parameters refined by Newton steps. Gives the largest distance of a point from the curve and where.
double fit_cubic(std::span<const PointF> q, PointF t1, PointF t2, PointF (&c)[4], std::size_t& worst) {
  const std::size_t m = q.size();
  const PointF a = q.front(), b = q.back();
  const double chord = std::hypot(b.x - a.x, b.y - a.y);
  std::vector<double> u(m, 0.0);
  for (std::size_t i = 1; i < m; ++i) u[i] = u[i - 1] + std::hypot(q[i].x - q[i - 1].x, q[i].y - q[i - 1].y);
  const double total = u.back();
  if (total > 0)
    for (auto& x : u) x /= total;
  c[0] = a;
  c[3] = b;
  // The inner control points lie along the end tangents, at a + t1 * al1 and b + t2 * al2, so only
  // two lengths are unknown and a two by two system gives them.
  auto solve = [&] {
    double c00 = 0, c01 = 0, c11 = 0, x0 = 0, x1 = 0;
    for (std::size_t i = 0; i < m; ++i) {
      double t = u[i], mt = 1 - t;
      double b0 = mt * mt * mt, b1 = 3 * mt * mt * t, b2 = 3 * mt * t * t, b3 = t * t * t;
      PointF a1{t1.x * b1, t1.y * b1}, a2{t2.x * b2, t2.y * b2};
      c00 += a1.x * a1.x + a1.y * a1.y;
      c01 += a1.x * a2.x + a1.y * a2.y;
      c11 += a2.x * a2.x + a2.y * a2.y;
      double rx = q[i].x - (a.x * (b0 + b1) + b.x * (b2 + b3));
      double ry = q[i].y - (a.y * (b0 + b1) + b.y * (b2 + b3));
      x0 += a1.x * rx + a1.y * ry;
      x1 += a2.x * rx + a2.y * ry;
    }
    double det = c00 * c11 - c01 * c01;
    double al1 = 0, al2 = 0;
    if (std::abs(det) > 1e-12) {
      al1 = (x0 * c11 - x1 * c01) / det;
      al2 = (c00 * x1 - c01 * x0) / det;
    }
    const double eps = 1e-6 * std::max(chord, total);
    // Lengths that are negative, tiny, very long or not a number would spoil the curve, so both
    // become a third of the chord. The limits use `total` as well because the chord is 0 when a
    // piece closes on itself.
    if (!(al1 > eps) || !(al2 > eps) || al1 > 2 * total || al2 > 2 * total) al1 = al2 = chord / 3;
    c[1] = {a.x + t1.x * al1, a.y + t1.y * al1};
    c[2] = {b.x + t2.x * al2, b.y + t2.y * al2};
  };
  solve();
  for (int iter = 0; iter < 3 && m > 2; ++iter) {
    for (std::size_t i = 1; i + 1 < m; ++i) {
      double t = u[i], mt = 1 - t;
      PointF p = bez(c, t);
      PointF d1{
          3 * (mt * mt * (c[1].x - c[0].x) + 2 * mt * t * (c[2].x - c[1].x) + t * t * (c[3].x - c[2].x)),
          3 * (mt * mt * (c[1].y - c[0].y) + 2 * mt * t * (c[2].y - c[1].y) + t * t * (c[3].y - c[2].y))};
      PointF d2{6 * (mt * (c[2].x - 2 * c[1].x + c[0].x) + t * (c[3].x - 2 * c[2].x + c[1].x)),
                6 * (mt * (c[2].y - 2 * c[1].y + c[0].y) + t * (c[3].y - 2 * c[2].y + c[1].y))};
      double dx = p.x - q[i].x, dy = p.y - q[i].y;
      double num = dx * d1.x + dy * d1.y;
      double den = d1.x * d1.x + d1.y * d1.y + dx * d2.x + dy * d2.y;
      // A Newton step towards the curve point nearest to q[i]; the clamp keeps it between the
      // ends, whose parameters stay 0 and 1.
      if (std::abs(den) > 1e-12) u[i] = std::clamp(t - num / den, 0.0, 1.0);
    }
    solve();
  }
  double error = 0;
  worst = m / 2;
  for (std::size_t i = 1; i + 1 < m; ++i) {
    PointF p = bez(c, u[i]);
    double e = std::hypot(p.x - q[i].x, p.y - q[i].y);
    if (e > error) {
      error = e;
      worst = i;
    }
  }
  return error;
}

constexpr double kFitTolerance = 0.5;  // pixels

// Fits q with as few cubics as keep within the tolerance, splitting at the worst point.
void fit_piece(std::span<const PointF> q, PointF t1, PointF t2, int depth,
               const std::function<void(const PointF (&)[4])>& emit) {
  PointF c[4];
  std::size_t worst = 0;
  double error = fit_cubic(q, t1, t2, c, worst);
  // At depth 8 the cubic is taken even when it is past the tolerance, so one piece gives at most
  // 256 cubics.
  if (error <= kFitTolerance || q.size() <= 3 || depth >= 8) {
    emit(c);
    return;
  }
  // Leaves a neighbour on each side for the tangent and makes both parts shorter than q.
  worst = std::clamp<std::size_t>(worst, 1, q.size() - 2);
  // Points back into the first part, as an end tangent must; its opposite starts the second part,
  // so the two cubics meet without a kink. Both parts hold q[worst].
  PointF mid = unit(q[worst - 1].x - q[worst + 1].x, q[worst - 1].y - q[worst + 1].y);
  fit_piece(q.subspan(0, worst + 1), t1, mid, depth + 1, emit);
  fit_piece(q.subspan(worst), PointF{-mid.x, -mid.y}, t2, depth + 1, emit);
}

}  // namespace

// Chooses the cuts in one walk round the loop, then writes each piece from where the last one
// ended. `corner` must have an entry for every point of `p`.
void append_loop_path(const std::vector<PointF>& p, const std::vector<bool>& corner, double splice_threshold,
                      double ox, double oy, std::uint32_t precision, std::string& out) {
  const std::size_t n = p.size();
  if (n == 0) return;
  auto num = [&](double v) { append_number(v, precision, out); };
  auto point = [&](PointF q) {
    num(q.x - ox);
    out += ' ';
    num(q.y - oy);
  };
  out += 'M';
  point(p[0]);
  if (n < 3) {
    for (std::size_t i = 1; i < n; ++i) {
      out += 'L';
      point(p[i]);
    }
    out += 'Z';
    return;
  }
  // Where the outline is cut into pieces.
  std::vector<std::size_t> cuts{0};
  int last_sign = 0;
  double turned = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const PointF& a = p[i - 1];
    const PointF& b = p[i];
    const PointF& c = p[(i + 1) % n];
    double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
    double angle = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    int sign = angle > 1e-3 ? 1 : (angle < -1e-3 ? -1 : 0);
    turned += std::abs(angle);
    // With turns of 0.1 to one side and a threshold of 0.785, the sum reaches 0.8 at the eighth
    // point and cuts there. A threshold of zero or less cuts at every point.
    bool cut = corner[i] || (sign != 0 && last_sign != 0 && sign != last_sign) || turned >= splice_threshold;
    if (sign != 0) last_sign = sign;
    if (cut) {
      cuts.push_back(i);
      turned = 0;
      last_sign = sign;
    }
  }
  // n stands for point 0 again, so the last piece closes the loop.
  cuts.push_back(n);
  std::vector<PointF> piece;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    std::size_t s = cuts[k], e = cuts[k + 1];
    piece.clear();
    for (std::size_t i = s; i <= e; ++i) piece.push_back(p[i % n]);
    bool straight = true;
    for (std::size_t i = 1; i + 1 < piece.size() && straight; ++i)
      straight = dist_to_chord(piece[i], piece.front(), piece.back()) < 0.05;
    if (straight) {
      if (e != n) {  // the closing side is drawn by Z
        out += 'L';
        point(piece.back());
      }
      continue;
    }
    const PointF& ps = p[s % n];
    const PointF& pe = p[e % n];
    // At a corner the tangent follows the side leaving it. Elsewhere it runs parallel to the line
    // between both neighbours, and the piece before ends with the exact opposite as its t2, so
    // curves join smoothly.
    PointF t1 = corner[s % n]
                    ? unit(p[(s + 1) % n].x - ps.x, p[(s + 1) % n].y - ps.y)
                    : unit(p[(s + 1) % n].x - p[(s + n - 1) % n].x, p[(s + 1) % n].y - p[(s + n - 1) % n].y);
    PointF t2 = corner[e % n]
                    ? unit(p[(e + n - 1) % n].x - pe.x, p[(e + n - 1) % n].y - pe.y)
                    : unit(p[(e + n - 1) % n].x - p[(e + 1) % n].x, p[(e + n - 1) % n].y - p[(e + 1) % n].y);
    fit_piece(piece, t1, t2, 0, [&](const PointF(&c)[4]) {
      out += 'C';
      point(c[1]);
      out += ' ';
      point(c[2]);
      out += ' ';
      point(c[3]);
    });
  }
  out += 'Z';
}

}  // namespace quorvina::vectorize::detail
