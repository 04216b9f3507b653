// The records exchanged between the nesting command and the search: the request handed to the search,
// the result it returns, and the JSON of the result and of the two nesting events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvina::core::nest {

// How a garment block is laid out: which candidate widths are tried.
enum class BlockLayout : std::uint8_t { Auto = 0, Row = 1, Column = 2 };

// "auto", "row", "column"; nullopt for any other word.
std::optional<BlockLayout> block_layout_from(std::string_view word);
std::string_view block_layout_name(BlockLayout layout);

// An extra variant of a piece turned by a small angle.
struct NestTilt {
  double tilt = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::vector<std::uint8_t> cells;  // exactly w * h bytes
};

// One piece of a request.
struct NestMask {
  std::string id;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::vector<std::uint8_t> cells;      // exactly w * h bytes, row-major
  std::vector<std::int32_t> rotations;  // each 0, 90, 180 or 270; may be empty, repeats allowed
  std::optional<std::int64_t> garment;
  std::vector<NestTilt> tilts;
};

// What the search works on; the job number travels beside it.
struct NestRequest {
  std::vector<NestMask> masks;
  std::uint64_t timeLimitMs = 0;
  std::int64_t maxLengthCells = 0;  // 0: no limit
  std::int32_t widthCells = 1;
  std::int32_t spacingCells = 0;
  std::uint32_t totalPasses = 0;
  std::uint32_t workers = 1;
  bool keepGarments = false;
  BlockLayout blockLayout = BlockLayout::Auto;
};

// One placed piece: the top-left cell of its rotated, undilated mask on its sheet.
struct Placement {
  std::string id;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t rotation = 0;
  double tilt = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::uint64_t sheet = 0;

  bool operator==(const Placement&) const = default;
};

struct NestResult {
  std::vector<Placement> placements;  // in the order they were made
  std::vector<std::string> unplaced;
  std::int64_t lengthCells = 0;  // sum of sheets
  std::vector<std::uint64_t> sheets;
  std::uint32_t passes = 0;

  bool operator==(const NestResult&) const = default;
};

// Appends the result as compact JSON with its keys in declaration order.
void write_nest_result(const NestResult& result, std::string& out);
std::string nest_result_json(const NestResult& result);

// The `nest-progress` payload {job, passes}.
std::string nest_progress_payload(std::uint32_t job, std::uint32_t passes);
// The `nest-preview` payload {job, result}.
std::string nest_preview_payload(std::uint32_t job, const NestResult& result);

}  // namespace quorvina::core::nest
