// Benchmark instances and their rasterisation.
#include "instances.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace quorvina::bench {

// Reads a JSON instance of polygons and turns it into occupancy grids for a nesting request.
// load_instance closes each ring and adds up area times demand. Both polygon_area and rasterise
// rely on that closure, because they walk the edges from point i to i + 1 and never wrap round to
// the start. rasterise builds each grid one row at a time, with cover marking the cells that an
// interval touches.
double polygon_area(const std::vector<Point>& p) {
  double a = 0;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) a += p[i].x * p[i + 1].y - p[i + 1].x * p[i].y;
  // The sign of the sum depends on the winding, so the absolute value gives the same area either
  // way: a closed unit square sums to 2 or -2 and yields 1.
  return std::abs(a) / 2;
}

Instance load_instance(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto j = nlohmann::json::parse(in);
  Instance inst;
  inst.name = j.at("name").get<std::string>();
  inst.width = j.at("strip_height").get<double>();
  for (const auto& it : j.at("items")) {
    Item item;
    item.demand = it.at("demand").get<int>();
    item.orientations = it.at("allowed_orientations").get<std::vector<double>>();
    for (const auto& pt : it.at("shape").at("data"))
      item.polygon.push_back({pt.at(0).get<double>(), pt.at(1).get<double>()});
    // Must come before the closing test, since front() and back() are undefined on an empty
    // vector.
    if (item.polygon.empty()) continue;
    if (item.polygon.front().x != item.polygon.back().x || item.polygon.front().y != item.polygon.back().y)
      item.polygon.push_back(item.polygon.front());
    inst.totalArea += polygon_area(item.polygon) * item.demand;
    inst.items.push_back(std::move(item));
  }
  return inst;
}

namespace {

// Cells [a, b] of the row band covered by an interval of u (in cell units), open at the ends.
void cover(std::vector<std::uint8_t>& row, double lo, double hi) {
  const int w = static_cast<int>(row.size());
  int a = static_cast<int>(std::floor(lo));
  // An interval that ends on a cell border does not claim the next cell: 1.2 to 3.0 marks cells 1
  // and 2.
  int b = static_cast<int>(std::ceil(hi)) - 1;
  if (hi == lo) b = a;  // a single point still touches its cell
  a = std::max(a, 0);
  b = std::min(b, w - 1);
  for (int c = a; c <= b; ++c) row[static_cast<std::size_t>(c)] = 1;
}

}  // namespace

double rasterise(const Instance& inst, std::int32_t widthCells, core::nest::NestRequest& req) {
  const double cell = inst.width / widthCells;
  // Resets the whole request, so callers set spacing, workers and limits after this call.
  req = {};
  req.widthCells = widthCells;
  int serial = 0;
  for (std::size_t n = 0; n < inst.items.size(); ++n) {
    const Item& item = inst.items[n];
    // u: across the fabric (file y), v: along it (file x), both in cells from the polygon's corner.
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (const Point& p : item.polygon) {
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    std::vector<Point> uv;
    for (const Point& p : item.polygon) uv.push_back({(p.y - minY) / cell, (p.x - minX) / cell});
    // The small slack stops rounding noise from adding a column: 3.0000000001 gives 3, not 4. A
    // flat polygon still gets one cell.
    const int w = std::max(1, static_cast<int>(std::ceil((maxY - minY) / cell - 1e-9)));
    const int h = std::max(1, static_cast<int>(std::ceil((maxX - minX) / cell - 1e-9)));
    core::nest::NestMask mask;
    mask.w = w;
    mask.h = h;
    mask.cells.assign(static_cast<std::size_t>(w) * h, 0);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
    for (int r = 0; r < h; ++r) {
      std::fill(row.begin(), row.end(), 0);
      const double v0 = r, v1 = r + 1;
      // The polygon's part within the band v0..v1 projects onto the union of its clipped edges and of its
      // interior spans on the band's two lines.
      for (std::size_t i = 0; i + 1 < uv.size(); ++i) {
        Point a = uv[i], b = uv[i + 1];
        if (a.y > b.y) std::swap(a, b);
        if (b.y < v0 || a.y > v1) continue;
        // A horizontal edge would divide by zero, so it counts only as one endpoint; the spans
        // below fill the cells along it.
        auto at = [&](double v) { return a.y == b.y ? a.x : a.x + (b.x - a.x) * (v - a.y) / (b.y - a.y); };
        const double ca = at(std::max(a.y, v0)), cb = at(std::min(b.y, v1));
        cover(row, std::min(ca, cb), std::max(ca, cb));
      }
      for (double v : {v0 + 1e-9, v1 - 1e-9}) {
        std::vector<double> xs;
        for (std::size_t i = 0; i + 1 < uv.size(); ++i) {
          const Point a = uv[i], b = uv[i + 1];
          // The half-open test counts a vertex on the line once and skips horizontal edges, so
          // crossings of a closed ring come in pairs.
          if ((a.y <= v) != (b.y <= v)) xs.push_back(a.x + (b.x - a.x) * (v - a.y) / (b.y - a.y));
        }
        std::sort(xs.begin(), xs.end());
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) cover(row, xs[k], xs[k + 1]);
      }
      std::copy(row.begin(), row.end(), mask.cells.begin() + static_cast<std::ptrdiff_t>(r) * w);
    }
    for (double o : item.orientations)
      mask.rotations.push_back(static_cast<std::int32_t>(std::lround(o)) % 360);
    for (int d = 0; d < item.demand; ++d) {
      core::nest::NestMask copy = mask;
      // The serial runs on across items, which keeps ids unique: two copies of item 0 and one of
      // item 1 become i0-0, i0-1 and i1-2.
      copy.id = "i" + std::to_string(n) + "-" + std::to_string(serial++);
      req.masks.push_back(std::move(copy));
    }
  }
  return cell;
}

}  // namespace quorvina::bench
