// libnest2d reference layouts.
#include "nest2d_reference.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#ifdef QV_HAVE_LIBNEST2D
#include <libnest2d/libnest2d.hpp>
#endif

namespace quorvina::bench {

#ifdef QV_HAVE_LIBNEST2D
// Nests the polygons with libnest2d in a single long bin and measures the layout. Points are
// scaled to integers, the nesting runs until it finishes or the time limit stops it, and the x
// extent of the pieces in bin 0 is scaled back to give length and density.
ReferenceLayout nest2d_layout(const std::vector<ReferencePiece>& pieces, double width, double totalArea,
                              double seconds) {
  namespace n2 = libnest2d;
  ReferenceLayout out;
  out.available = true;
  // Clipper works on integers, so the fabric width maps to 1,000,000 units: with a width of 40 the
  // scale is 25,000, and 1.5 becomes 37,500.
  const double scale = 1e6 / width;
  std::vector<n2::Item> items;
  double longest = 0;
  for (const auto& piece : pieces) {
    ClipperLib::Path path;
    double minX = 1e300, maxX = -1e300;
    for (const auto& p : piece.polygon) {
      path.push_back({static_cast<ClipperLib::cInt>(std::llround(p[0] * scale)),
                      static_cast<ClipperLib::cInt>(std::llround(p[1] * scale))});
      minX = std::min(minX, p[0]);
      maxX = std::max(maxX, p[0]);
    }
    if (ClipperLib::Orientation(path)) ClipperLib::ReversePath(path);  // libnest2d wants clockwise
    for (int d = 0; d < piece.copies; ++d) {
      items.emplace_back(path);
      // The floor of 1.0 keeps the bin length above zero even for pieces with no extent along x.
      longest += std::max(maxX - minX, 1.0);
    }
  }
  out.pieces = items.size();
  // The fabric runs along x; the bin is as wide as the fabric and long enough for every piece in a row.
  const n2::Box bin(n2::Point{0, 0}, n2::Point{static_cast<n2::Coord>(std::llround(longest * 2 * scale)),
                                               static_cast<n2::Coord>(std::llround(width * scale))});
  n2::NestConfig<n2::NfpPlacer, n2::FirstFitSelection> cfg;
  cfg.placer_config.rotations = {0.0, n2::Pi};
  const auto start = std::chrono::steady_clock::now();
  auto stop = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds;
  };
  n2::nest(items, bin, 0, cfg, n2::NestControl(stop));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  n2::Coord lo = std::numeric_limits<n2::Coord>::max(), hi = std::numeric_limits<n2::Coord>::min();
  for (auto& it : items) {
    // Pieces outside the first bin are not counted, so placed falls below pieces, which the
    // benchmark prints as incomplete.
    if (it.binId() != 0) continue;
    ++out.placed;
    const auto box = it.boundingBox();
    lo = std::min(lo, n2::getX(box.minCorner()));
    hi = std::max(hi, n2::getX(box.maxCorner()));
  }
  // Without a measurable extent, length and density stay 0 and the division is skipped.
  if (out.placed > 0 && hi > lo) {
    out.length = static_cast<double>(hi - lo) / scale;
    out.density = totalArea / (width * out.length);
  }
  return out;
}
#else
// Built without libnest2d, this returns the defaults; available stays false and the benchmark
// prints n/a.
ReferenceLayout nest2d_layout(const std::vector<ReferencePiece>&, double, double, double) {
  return {};
}
#endif

}  // namespace quorvina::bench
