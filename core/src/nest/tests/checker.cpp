// Layout checker for nesting tests.
#include "nest/tests/checker.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "nest/mask.hpp"

namespace quorvina::core::nest::testing {
namespace {

// "{}" placeholders filled in order.
template <class... A>
std::string fmt(std::string_view pattern, const A&... args) {
  std::ostringstream out;
  std::size_t at = 0;
  auto one = [&](const auto& v) {
    // When the placeholders run out, find gives npos and substr clamps the count to the end of the
    // pattern, so a surplus value lands after the text. The position then moves to pattern.size(),
    // where further substr calls still return an empty view instead of throwing.
    const std::size_t p = pattern.find("{}", at);
    out << pattern.substr(at, p - at) << v;
    at = p == std::string_view::npos ? pattern.size() : p + 2;
  };
  (one(args), ...);
  out << pattern.substr(at);
  return out.str();
}

// Linear search: with a repeated id the first mask wins. The pointer points into request.masks and
// holds only while that vector is unchanged.
const NestMask* find_mask(const NestRequest& request, const std::string& id) {
  for (const NestMask& m : request.masks)
    if (m.id == id) return &m;
  return nullptr;
}

}  // namespace

std::vector<std::string> check_layout(const NestRequest& request, const NestResult& result) {
  std::vector<std::string> problems;
  // Capped at 50 messages, because the overlap check reports cell by cell and one piece lying on
  // another could otherwise fill the list.
  auto fail = [&](std::string s) {
    if (problems.size() < 50) problems.push_back(std::move(s));
  };
  const std::int32_t W = request.widthCells;
  const std::int32_t r = request.spacingCells;

  // Ids: placed once or unplaced once.
  std::map<std::string, int> wanted, seen;
  // Both maps count appearances, so one comparison catches a lost id, an unknown id, and an id
  // both placed and unplaced (count 2 against 1).
  for (const NestMask& m : request.masks) ++wanted[m.id];
  for (const Placement& p : result.placements) ++seen[p.id];
  for (const std::string& id : result.unplaced) ++seen[id];
  if (wanted != seen) fail("the placed and unplaced ids differ from the request's ids");

  // Sheets and lengths.
  std::vector<std::int64_t> bottoms(result.sheets.size(), 0);
  std::int64_t sum = 0;
  for (std::uint64_t s : result.sheets) sum += static_cast<std::int64_t>(s);
  if (sum != result.lengthCells)
    fail(fmt("lengthCells {} is not the sum of sheets {}", result.lengthCells, sum));

  // A placed mask after rotation, with its position in result.placements. Shapes are appended in
  // placement order, which the length limit check below relies on.
  struct Shape {
    std::size_t index;
    CellMask mask;
  };
  std::vector<std::vector<Shape>> bySheet(result.sheets.size());
  for (std::size_t i = 0; i < result.placements.size(); ++i) {
    const Placement& p = result.placements[i];
    const std::string at = fmt("placement {} ({})", i, p.id);
    const NestMask* m = find_mask(request, p.id);
    if (!m) {
      fail(at + ": no such mask");
      continue;
    }
    // A forbidden rotation is reported but not skipped, so the piece still takes part in the size,
    // length and overlap checks.
    if (std::find(m->rotations.begin(), m->rotations.end(), p.rotation) == m->rotations.end())
      fail(fmt("{}: rotation {} not allowed", at, p.rotation));
    std::optional<CellMask> placed;
    // Takes the first source whose rotated size equals the placement's w and h; later calls return
    // at once. The mask itself is tried before the tilts, so it wins when both have tilt 0 and the
    // same size.
    auto try_source = [&](std::int32_t w, std::int32_t h, const std::vector<std::uint8_t>& cells) {
      if (placed) return;
      CellMask c = rotate_mask(w, h, cells, p.rotation);
      if (c.w == p.w && c.h == p.h) placed = std::move(c);
    };
    if (p.tilt == 0) try_source(m->w, m->h, m->cells);
    for (const NestTilt& t : m->tilts)
      if (t.tilt == p.tilt) try_source(t.w, t.h, t.cells);
    if (!placed) {
      fail(fmt("{}: no source with tilt {} and size {} x {}", at, p.tilt, p.w, p.h));
      continue;
    }
    if (p.x < 0 || p.y < 0 || static_cast<std::int64_t>(p.x) + p.w > W)
      fail(fmt("{}: at ({}, {}) size {} x {} outside the width {}", at, p.x, p.y, p.w, p.h, W));
    // Must come before the sheet number indexes bottoms and bySheet. Placements dropped here or
    // above add nothing to a sheet's reach, so a length mismatch may be reported as a consequence.
    if (p.sheet >= result.sheets.size()) {
      fail(fmt("{}: sheet {} beyond the {} sheets", at, p.sheet, result.sheets.size()));
      continue;
    }
    bottoms[p.sheet] = std::max<std::int64_t>(bottoms[p.sheet], static_cast<std::int64_t>(p.y) + p.h);
    bySheet[p.sheet].push_back({i, std::move(*placed)});
  }
  // A sheet without pieces keeps bottom 0 and so must have length 0.
  for (std::size_t s = 0; s < bottoms.size(); ++s)
    if (static_cast<std::int64_t>(result.sheets[s]) != bottoms[s])
      fail(fmt("sheet {}: length {} but its pieces reach {}", s, result.sheets[s], bottoms[s]));

  // Length limit: only the first item of a sheet may reach past it.
  if (request.maxLengthCells > 0) {
    for (const auto& shapes : bySheet) {
      if (shapes.empty()) continue;
      const Placement& first = result.placements[shapes.front().index];
      const NestMask* fm = find_mask(request, first.id);
      bool leading = true;
      for (const Shape& sh : shapes) {
        const Placement& p = result.placements[sh.index];
        const NestMask* m = find_mask(request, p.id);
        // The sheet's first shape may always pass the limit. A later one may only while garments
        // are kept, it shares the first one's garment, and its placement directly follows the
        // previous shape's. With placements 4, 5 and 7 of one garment on a sheet, 4 and 5 are
        // exempt and 7 is not. Once false, leading stays false. The garment test asks whether a
        // number is set, so garment 0 counts.
        if (&sh != &shapes.front())
          leading = leading && request.keepGarments && fm && fm->garment && m && m->garment == fm->garment &&
                    sh.index == (&sh - 1)->index + 1;
        if (!leading && static_cast<std::int64_t>(p.y) + p.h > request.maxLengthCells)
          fail(fmt("placement {} ({}): bottom {} beyond the limit {}", sh.index, p.id, p.y + p.h,
                   request.maxLengthCells));
      }
    }
  }

  // Overlap and spacing, per sheet, on a grid of owners.
  for (std::size_t s = 0; s < bySheet.size(); ++s) {
    const auto& shapes = bySheet[s];
    if (shapes.empty()) continue;
    const std::int64_t rows = bottoms[s];
    if (rows <= 0 || W <= 0) continue;
    // One entry per cell, row by row: -1 for free, otherwise the index into shapes, not into
    // result.placements. Messages therefore translate it through shapes[o].index.
    std::vector<std::int32_t> owner(static_cast<std::size_t>(rows) * static_cast<std::size_t>(W), -1);
    for (std::size_t n = 0; n < shapes.size(); ++n) {
      const Placement& p = result.placements[shapes[n].index];
      const CellMask& c = shapes[n].mask;
      for (std::int32_t y = 0; y < c.h; ++y)
        for (std::int32_t x = 0; x < c.w; ++x) {
          if (!c.cells[static_cast<std::size_t>(y) * c.w + x]) continue;
          const std::int64_t gx = static_cast<std::int64_t>(p.x) + x, gy = static_cast<std::int64_t>(p.y) + y;
          // Pieces reaching outside the sheet were reported above but kept, so their outer cells
          // are left out here to stay within the grid.
          if (gx < 0 || gx >= W || gy < 0 || gy >= rows) continue;
          std::int32_t& o = owner[static_cast<std::size_t>(gy) * W + static_cast<std::size_t>(gx)];
          // The earlier piece keeps a contested cell.
          if (o >= 0) {
            fail(fmt("placements {} and {} overlap at ({}, {}) on sheet {}", shapes[o].index, shapes[n].index,
                     gx, gy, s));
            continue;
          }
          o = static_cast<std::int32_t>(n);
        }
    }
    // With no spacing the overlap check has already covered everything.
    if (r == 0) continue;
    // Spacing: the disc around each occupied cell holds no cell of another piece.
    for (std::size_t n = 0; n < shapes.size(); ++n) {
      // The grid is complete by now, so each piece is compared with those placed before and after
      // it.
      const Placement& p = result.placements[shapes[n].index];
      const RowRuns grown =
          dilate_runs(row_runs(shapes[n].mask.cells, shapes[n].mask.w, shapes[n].mask.h), r);
      // One message per piece is enough: the search stops at its first hit, so a piece too close
      // to several others names just one here.
      bool reported = false;
      for (std::size_t k = 0; k < grown.size() && !reported; ++k) {
        // The grown shape starts r rows above and r columns left of the piece. With p.y = 4 and r
        // = 2, k = 0 is sheet row 2; with p.x = 5, a run starting at 0 begins in column 3.
        const std::int64_t gy = static_cast<std::int64_t>(p.y) - r + static_cast<std::int64_t>(k);
        if (gy < 0 || gy >= rows) continue;
        const RunRow& row = grown[k];
        // A row holds pairs of first and last column, both inclusive, hence the W - 1 clamp and
        // the gx <= b below.
        for (std::size_t j = 0; j + 1 < row.size() && !reported; j += 2) {
          const std::int64_t a = std::max<std::int64_t>(0, static_cast<std::int64_t>(p.x) - r + row[j]);
          const std::int64_t b =
              std::min<std::int64_t>(W - 1, static_cast<std::int64_t>(p.x) - r + row[j + 1]);
          for (std::int64_t gx = a; gx <= b; ++gx) {
            const std::int32_t o = owner[static_cast<std::size_t>(gy) * W + static_cast<std::size_t>(gx)];
            // The grown shape covers the piece's own cells too, so its own index is no conflict.
            if (o >= 0 && o != static_cast<std::int32_t>(n)) {
              fail(fmt("placements {} and {} are closer than the spacing {} at ({}, {}) on sheet {}",
                       shapes[n].index, shapes[o].index, r, gx, gy, s));
              reported = true;
              break;
            }
          }
        }
      }
    }
  }
  return problems;
}

std::string describe(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

}  // namespace quorvina::core::nest::testing
