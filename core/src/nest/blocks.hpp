// Garment blocks: the pieces of one garment laid out once, side by side, and nested as one rigid item.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nest/pass.hpp"
#include "nest/records.hpp"

namespace quorvina::core::nest {

// Replaces the pieces of every garment with two or more pieces by one block item, at the place of the
// garment's last piece; a garment that cannot be blocked keeps its pieces, in member order.
std::vector<NestPiece> group_garments(std::vector<NestPiece> pieces, const NestRequest& request);

// One garment's pieces as a block, or nothing when the block must be abandoned.
std::optional<NestPiece> make_block(std::int64_t garment, std::vector<NestPiece>& members,
                                    const NestRequest& request);

// The cells that the largest garment block of these pieces (built, not grouped) takes while it is built:
// its mask and one rotated copy for each of its rotations. Blocks are built one after another, each
// freeing its cells before the next, so this is what grouping holds at once. Found from the layouts
// alone, without building any mask; 0 when no garment becomes a block. `rows`, when given, receives the
// rows that all the blocks' variants will hold and that they add to the sheets of one pass.
std::uint64_t largest_block_cells(std::vector<NestPiece> pieces, const NestRequest& request,
                                  NestRows* rows = nullptr);

}  // namespace quorvina::core::nest
