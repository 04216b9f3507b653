// Placement refinement: pulls every placed piece up and to the left on its sheet, keeping its rotation
// and the spacing to every other piece, to close the gaps that the coarse nesting grid left.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "nest/mask.hpp"

namespace quorvina::core::nest {

struct RefineItem {
  std::string id;
  std::int32_t w = 0;
  std::int32_t h = 0;
  RowRuns fill;  // runs relative to the box, one row per box row from the top
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t sheet = 0;
};

struct RefineRequest {
  std::vector<RefineItem> items;
  std::int32_t widthCells = 0;
  std::int32_t spacingCells = 0;
};

// One piece while it is refined; `dilated` lies spacingCells columns and rows up and left of the box.
struct RefinePiece {
  std::string id;
  RowRuns fill;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  RowRuns dilated;
};

struct RefinedPosition {
  std::string id;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct RefineResult {
  std::vector<RefinedPosition> positions;  // one per distinct id, the last piece handled under it
  std::vector<std::uint64_t> sheets;       // length of every sheet index up to the largest
};

inline constexpr std::int32_t kMaxCoordinate = 9'999'999;
// Bounds of a request, refused with the command's sentence: the answer holds one length per sheet
// index, and the dilation and the sheet rows grow with the spacing.
inline constexpr std::uint64_t kMaxSheetIndex = 100'000;
inline constexpr std::int32_t kMaxRefineSpacing = 1'000;
inline constexpr std::size_t kMaxRefineItems = 100'000;

// The request as the page sends it; a fault is the JSON reader's description.
json::Result<RefineRequest> read_refine_request(const json::Value& v);
// The checks of the values: false when the request must be refused.
bool refine_request_valid(const RefineRequest& request);

// Whether the piece's dilated runs, placed for a box at (x, y), meet nothing on the sheet.
bool fits_at(const RefinePiece& piece, const Sheet& sheet, std::int32_t x, std::int32_t y,
             std::int32_t spacing);

RefineResult refine_layout(const RefineRequest& request);

// {"positions": {id: {"x", "y"}, ...}, "sheets": [...]}
std::string refine_result_json(const RefineResult& result);

}  // namespace quorvina::core::nest
