// Small builders of masks, variants and requests for the engine's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nest/mask.hpp"
#include "nest/records.hpp"

namespace quorvina::core::nest::testing {

// Cells from text rows: '#' occupied, anything else empty.
inline std::vector<std::uint8_t> cells_of(const std::vector<std::string>& rows) {
  // Rows are laid end to end, top row first, and their lengths are not compared. A row longer or
  // shorter than the first leaves a cell count that differs from w * h.
  std::vector<std::uint8_t> out;
  for (const auto& r : rows)
    for (char c : r) out.push_back(c == '#' ? 1 : 0);
  return out;
}

// The first row sets the width, so an empty list throws std::out_of_range at rows.at(0).
inline NestMask shape(std::string id, const std::vector<std::string>& rows,
                      std::vector<std::int32_t> rotations = {0},
                      std::optional<std::int64_t> garment = std::nullopt) {
  NestMask m;
  m.id = std::move(id);
  m.h = static_cast<std::int32_t>(rows.size());
  m.w = static_cast<std::int32_t>(rows.at(0).size());
  m.cells = cells_of(rows);
  m.rotations = std::move(rotations);
  m.garment = garment;
  return m;
}

inline NestMask rect(std::string id, std::int32_t w, std::int32_t h,
                     std::vector<std::int32_t> rotations = {0},
                     std::optional<std::int64_t> garment = std::nullopt) {
  NestMask m;
  m.id = std::move(id);
  m.w = w;
  m.h = h;
  // Both factors are widened before the multiplication, so a large rectangle does not overflow
  // 32-bit arithmetic.
  m.cells.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 1);
  m.rotations = std::move(rotations);
  m.garment = garment;
  return m;
}

// The runs must exist before the dilation, which is computed from them. The same spacing is stored
// as spacingRadius, so the record states the radius its dilated runs were made with.
inline PieceVariant variant_of(const std::vector<std::string>& rows, std::int32_t spacing = 0,
                               double tilt = 0, std::int32_t rotation = 0) {
  PieceVariant v;
  v.h = static_cast<std::int32_t>(rows.size());
  v.w = static_cast<std::int32_t>(rows.at(0).size());
  v.runs = row_runs(cells_of(rows), v.w, v.h);
  v.dilated = dilate_runs(v.runs, spacing);
  v.tilt = tilt;
  v.rotation = rotation;
  v.spacingRadius = spacing;
  return v;
}

inline PieceVariant rect_variant(std::int32_t w, std::int32_t h, std::int32_t spacing = 0, double tilt = 0) {
  // Draws the rectangle as text and goes through variant_of: w 3 and h 2 become two rows of "###".
  // A height of 0 gives no rows and throws there.
  return variant_of(
      std::vector<std::string>(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), '#')),
      spacing, tilt);
}

inline NestRequest request_of(std::int32_t width, std::vector<NestMask> masks, std::int32_t spacing = 0,
                              std::uint32_t workers = 1, std::uint32_t totalPasses = 1) {
  NestRequest r;
  r.masks = std::move(masks);
  r.widthCells = width;
  r.spacingCells = spacing;
  r.workers = workers;
  r.totalPasses = totalPasses;
  r.timeLimitMs = 600000;
  return r;
}

// FNV-1a of a text: the digest of golden layouts.
inline std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  // Reading as unsigned char keeps bytes above 0x7F from sign-extending into the high bits of h.
  // The product wraps modulo 2^64.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace quorvina::core::nest::testing
