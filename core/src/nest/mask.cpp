// Cell masks, row runs, spacing dilation and run stamping.
#include "nest/mask.hpp"

#include <algorithm>
#include <cmath>

namespace quorvina::core::nest {
namespace {
// Run ends far outside any sheet saturate instead of wrapping.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

CellMask rotate_mask(std::int32_t w, std::int32_t h, std::span<const std::uint8_t> cells,
                     std::int32_t rotation) {
  CellMask out;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (rotation == 0) {
    out.w = w;
    out.h = h;
    out.cells.assign(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  const bool quarter = rotation == 90 || rotation == 270;
  out.w = quarter ? h : w;
  out.h = quarter ? w : h;
  out.cells.assign(n, 0);
  const std::size_t ow = static_cast<std::size_t>(out.w);
  for (std::int32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (std::int32_t x = 0; x < w; ++x) {
      if (src[x] == 0) continue;
      std::int32_t dx = 0, dy = 0;
      // For a mask 3 wide and 2 high, the top-left cell goes to (1, 0) at 90, to (2, 1) at 180 and
      // to (0, 2) at 270.
      switch (rotation) {
        case 90:
          dx = h - 1 - y;
          dy = x;
          break;
        case 180:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;
        default:  // 270
          dx = y;
          dy = w - 1 - x;
          break;
      }
      out.cells[static_cast<std::size_t>(dy) * ow + static_cast<std::size_t>(dx)] = 1;
    }
  }
  return out;
}

RowRuns row_runs(std::span<const std::uint8_t> cells, std::int32_t w, std::int32_t h) {
  RowRuns rows(static_cast<std::size_t>(std::max(h, 0)));
  for (std::int32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    RunRow& row = rows[static_cast<std::size_t>(y)];
    std::int32_t x = 0;
    while (x < w) {
      while (x < w && src[x] == 0) ++x;
      if (x >= w) break;
      const std::int32_t start = x;
      while (x < w && src[x] != 0) ++x;
      // x already stands one past the run, so the inclusive end is x - 1: cells 0 1 1 0 1 give 1,
      // 2, 4, 4.
      row.push_back(start);
      row.push_back(x - 1);
    }
  }
  return rows;
}

RunRow normalize_runs(std::vector<Run> runs) {
  RunRow out;
  if (runs.empty()) return out;
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  out.reserve(runs.size() * 2);
  for (const Run& r : runs) {
    // Touching runs count as one: 1..3 and 4..6 become 1..6, while 1..3 and 5..6 stay apart. The
    // sum is made in 64 bits because an end may be saturated at the int32 maximum.
    if (!out.empty() && static_cast<std::int64_t>(out.back()) + 1 >= r.start) {
      // The maximum matters when a run lies inside the one before: 1..9 followed by 2..4 must
      // still end at 9.
      out.back() = std::max(out.back(), r.end);
    } else {
      out.push_back(r.start);
      out.push_back(r.end);
    }
  }
  return out;
}

RowRuns copy_runs(const RowRuns& rows) {
  return rows;
}

std::vector<std::int32_t> disc_half_widths(std::int32_t r) {
  if (r < 0) return {};
  const std::int64_t span = 2 * static_cast<std::int64_t>(r);
  std::vector<std::int32_t> hw(static_cast<std::size_t>(span + 1));
  // Using r(r+1) keeps the root real at dy = r, where r remains under it, and the half-width never
  // exceeds r. For r = 2 the value is 6 and the half-widths are 1, 2, 2, 2, 1.
  const double rr = static_cast<double>(r) * (static_cast<double>(r) + 1.0);
  for (std::int64_t k = 0; k <= span; ++k) {
    const double dy = static_cast<double>(k - r);
    hw[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(std::floor(std::sqrt(rr - dy * dy)));
  }
  return hw;
}

RowRuns dilate_runs(const RowRuns& rows, std::int32_t r) {
  if (r <= 0) return copy_runs(rows);
  const std::vector<std::int32_t> hw = disc_half_widths(r);
  const std::int64_t n = static_cast<std::int64_t>(rows.size());
  const std::int64_t span = 2 * static_cast<std::int64_t>(r);
  RowRuns out(static_cast<std::size_t>(n + span));
  std::vector<Run> scratch;
  // Output row i gathers each source row whose disc reaches it, with k as the row within the disc.
  // A single cell at column 0 with r = 2 gives five rows: 1..3, then 0..4 three times, then 1..3.
  for (std::int64_t i = 0; i < n + span; ++i) {
    scratch.clear();
    // Source row s = i - k must lie in 0 .. n - 1.
    for (std::int64_t k = std::max<std::int64_t>(0, i - n + 1); k <= std::min(span, i); ++k) {
      const std::int64_t s = i - k;
      const RunRow& src = rows[static_cast<std::size_t>(s)];
      const std::int32_t d = hw[static_cast<std::size_t>(k)];
      // The shift by r offsets the growth to the left: as d is at most r, a start of 0 or more
      // does not turn negative.
      for (std::size_t j = 0; j + 1 < src.size(); j += 2)
        scratch.push_back({clamp32(static_cast<std::int64_t>(src[j]) + r - d),
                           clamp32(static_cast<std::int64_t>(src[j + 1]) + r + d)});
    }
    // Runs from different source rows can overlap and arrive out of order, so they are sorted and
    // merged before the row is stored.
    if (!scratch.empty()) out[static_cast<std::size_t>(i)] = normalize_runs(scratch);
  }
  return out;
}

void resize_rows(RowRuns& rows, std::size_t n) {
  rows.resize(n);
}

void mark_runs(RowRuns& sheet, const RowRuns& piece, std::int32_t x, std::int32_t y) {
  // The sheet grows to the piece's last row but never shrinks: 5 rows at y = -2 need 3 sheet rows,
  // and at y = -5 or above none.
  const std::int64_t needed =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(y) + static_cast<std::int64_t>(piece.size()));
  if (static_cast<std::int64_t>(sheet.size()) < needed) resize_rows(sheet, static_cast<std::size_t>(needed));
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const RunRow& src = piece[i];
    const std::int64_t t = static_cast<std::int64_t>(y) + static_cast<std::int64_t>(i);
    if (src.empty() || t < 0) continue;
    RunRow& row = sheet[static_cast<std::size_t>(t)];
    for (std::size_t j = 0; j + 1 < src.size(); j += 2) {
      const std::int32_t s = clamp32(static_cast<std::int64_t>(src[j]) + x);
      const std::int32_t e = clamp32(static_cast<std::int64_t>(src[j + 1]) + x);
      std::size_t at = 0;
      while (at + 1 < row.size() && row[at] < s) at += 2;
      // No existing run starts at or after s, or the row is empty, so the new run is appended.
      if (at + 1 >= row.size()) at = row.size();
      // Start and end go in together to keep the flat pairs aligned. Starts stay sorted but runs
      // may overlap: adding 5, 6 to 0, 9, 20, 25 gives 0, 9, 5, 6, 20, 25, so a reader of the row
      // cannot assume that ends ascend.
      row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), {s, e});
    }
  }
}

}  // namespace quorvina::core::nest
