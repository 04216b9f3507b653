// The placement pass: lays one ordered list of pieces greedily onto fabric sheets, each piece at the
// lowest free position of the first sheet that takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nest/mask.hpp"
#include "nest/records.hpp"

namespace quorvina::core::nest {

using Clock = std::chrono::steady_clock;

// One piece of a garment block, as it lies in the block's unrotated layout.
struct BlockMember {
  std::string id;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::int32_t rotation = 0;
};

// One item to place: a pattern piece, or a garment block (members not empty).
struct NestPiece {
  std::optional<std::int64_t> garment;
  std::string id;
  std::vector<PieceVariant> variants;  // in search order
  std::vector<BlockMember> members;
  std::int64_t area = 0;
  std::int32_t blockWidth = 0;
  std::int32_t blockHeight = 0;
  std::int32_t longestSide = 0;
  // Pieces of a job with equal variants (copies of one pattern piece) share their search floors: the
  // first of `variants.size()` slots from `floorSlot` on. -1: the piece shares them with none.
  std::int64_t floorSlot = -1;
};

// Gives the pieces with equal variants one floorSlot each; returns the number of slots used.
std::size_t assign_floor_slots(std::span<NestPiece> pieces);

// Rows of runs held by a job's pieces: `variants` for their runs and dilated runs, `pass` for the sheets
// of one pass at most (each piece lengthens the sheet it lands on by at most its height and the spacing).
struct NestRows {
  std::uint64_t variants = 0;
  std::uint64_t pass = 0;
};

// The job-wide inputs every pass reads and never changes.
struct PassInputs {
  std::span<const NestPiece> pieces;
  std::span<const std::string> unplaced;
  std::int32_t widthCells = 1;
  std::int64_t maxLengthCells = 0;
  bool keepGarments = false;
  std::size_t floorSlots = 0;  // the slots of assign_floor_slots
  Clock::time_point searchStart{};
  Clock::time_point deadline = Clock::time_point::max();  // search start plus the time limit
  const std::atomic<bool>* cancel = nullptr;              // null: never cancelled
};

// The search start plus a time limit in milliseconds; saturates at the clock's largest instant.
Clock::time_point deadline_after(Clock::time_point start, std::uint64_t limitMs);

// A free position found for one of a piece's variants.
struct Position {
  std::size_t variant = 0;
  std::int64_t bottom = 0;  // y + h
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The lowest free position (then the leftmost) over the variants, tried in order; a later variant wins
// only with a strictly smaller bottom, a tilted one only with a bottom at least 3 rows smaller. Only
// positions with bottom < limit count.
std::optional<Position> find_position(const Sheet& sheet, std::span<const PieceVariant> variants,
                                      std::int64_t limit);

// Merges a variant's runs into the sheet at (x, y) and updates usedLength and firstOpenRow.
void place_on_sheet(Sheet& sheet, const PieceVariant& variant, std::int32_t x, std::int32_t y);

// The placements of a garment block's members for a block placed at (x, y) with its variant rotated by
// `rotation`, appended to `out`.
void block_placements(const NestPiece& block, std::int32_t rotation, std::int32_t x, std::int32_t y,
                      std::uint64_t sheet, std::vector<Placement>& out);

// One pass over `order` (indices into the pieces). Nothing when the pass fails, passes its deadline
// (only when `withDeadline`), sees the cancel flag or sees `withdrawn` (a flag of this pass alone).
std::optional<NestResult> nest_pass(std::span<const std::uint32_t> order, bool withDeadline,
                                    const PassInputs& inputs, const std::atomic<bool>* withdrawn = nullptr);

namespace detail {
// The first free position (lowest row, then leftmost column) of one variant from the sheet's firstOpenRow
// on, with bottom below `bound`. `first_fit` is the search the pass uses; `first_fit_reference` is the
// plain scan it must always agree with (kept for the tests).
bool first_fit(const Sheet& sheet, const PieceVariant& v, std::int64_t bound, std::int32_t& x,
               std::int32_t& y);
bool first_fit_reference(const Sheet& sheet, const PieceVariant& v, std::int64_t bound, std::int32_t& x,
                         std::int32_t& y);
}  // namespace detail

// The body of a pass thread: runs the pass and stores its outcome; an exception counts as no result.
void run_pass_thread(std::span<const std::uint32_t> order, bool withDeadline, const PassInputs& inputs,
                     std::optional<NestResult>& outcome,
                     const std::atomic<bool>* withdrawn = nullptr) noexcept;

}  // namespace quorvina::core::nest
