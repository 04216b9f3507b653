// Raster shapes of the nesting engine: cell masks, per-row column runs, the spacing dilation and the
// stamping of runs into sheet rows. Every collision test of the engine works on these runs.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorvina::core::nest {

// A rectangular mask, row-major; 0 is empty, any other byte is occupied.
struct CellMask {
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::vector<std::uint8_t> cells;
};

// One column interval, both ends inclusive.
struct Run {
  std::int32_t start = 0;
  std::int32_t end = 0;
};

// One row: runs stored flat as start, end, start, end, ...
using RunRow = std::vector<std::int32_t>;
// Rows of a shape, index = row relative to the shape's top. A missing or empty row is free.
using RowRuns = std::vector<RunRow>;

// One orientation of a piece, ready for searching.
struct PieceVariant {
  RowRuns runs;     // exactly h rows
  RowRuns dilated;  // h + 2 * spacingRadius rows, shifted by spacingRadius columns and rows
  double tilt = 0;
  std::int32_t rotation = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::int32_t spacingRadius = 0;

  bool operator==(const PieceVariant&) const = default;
};

// One fabric sheet during one placement pass.
struct Sheet {
  RowRuns rows;
  std::int64_t usedLength = 0;
  std::int64_t minFailedArea = std::numeric_limits<std::int64_t>::max();
  std::int32_t width = 0;
  std::int32_t firstOpenRow = 0;
};

// Turns a mask clockwise (y pointing down) by 0, 90, 180 or 270 degrees. Rotation 0 copies the bytes as
// they are; the other rotations write 1 for every occupied cell.
CellMask rotate_mask(std::int32_t w, std::int32_t h, std::span<const std::uint8_t> cells,
                     std::int32_t rotation);

// The runs of every row of a mask: h rows, sorted and strictly separated.
RowRuns row_runs(std::span<const std::uint8_t> cells, std::int32_t w, std::int32_t h);

// Sorts runs by start (stably) and merges overlapping and touching ones into one row.
RunRow normalize_runs(std::vector<Run> runs);

// An exact copy (same rows, same runs).
RowRuns copy_runs(const RowRuns& rows);

// The half-widths of the spacing disc of radius r, for dy = -r .. r: floor(sqrt(r(r+1) - dy^2)).
std::vector<std::int32_t> disc_half_widths(std::int32_t r);

// Grows every run by the spacing disc of radius r; the result has 2r more rows and is shifted by r
// columns and rows. r = 0 gives an exact copy.
RowRuns dilate_runs(const RowRuns& rows, std::int32_t r);

// Makes the row list exactly n rows long.
void resize_rows(RowRuns& rows, std::size_t n);

// Inserts a shape's runs, offset by (x, y), into sheet rows without merging anything: each new run goes
// before the first existing run whose start is at least its own. Rows above row 0 are skipped.
void mark_runs(RowRuns& sheet, const RowRuns& piece, std::int32_t x, std::int32_t y);

}  // namespace quorvina::core::nest
