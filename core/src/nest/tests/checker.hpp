// Layout checker for nesting tests: rebuilds every placed mask of a result from its request and reports
// every rule the layout breaks (empty when the layout is sound). Shared by the engine's unit tests and
// the nesting command's integration tests (library qv_core_nest_testing).
#pragma once

#include <string>
#include <vector>

#include "nest/records.hpp"

namespace quorvina::core::nest::testing {

// Checks that:
// - every placement names a mask of the request, uses one of its rotations and a source with its tilt
//   (the mask itself for tilt 0, else a tilted variant), and has that source's rotated w and h (a tilted
//   variant whose tilt is 0 is only taken when the mask itself has another size);
// - every placed mask lies within columns 0 .. widthCells - 1 and rows from 0;
// - no two placed masks share a cell, and no occupied cell of one lies within the spacing disc of radius
//   spacingCells (the disc of dilate_runs) around an occupied cell of another on the same sheet;
// - every request id is placed exactly once or listed in `unplaced` exactly once, never both;
// - `sheets` holds the largest y + h of each sheet's placements (0 for an empty sheet), no placement
//   names a sheet beyond them, and `lengthCells` is their sum;
// - with maxLengthCells > 0, only the first item placed on a sheet (a piece, or the members of one
//   garment placed one after another) reaches below row maxLengthCells.
std::vector<std::string> check_layout(const NestRequest& request, const NestResult& result);

// The problems joined by new lines, for a test's failure message.
std::string describe(const std::vector<std::string>& problems);

}  // namespace quorvina::core::nest::testing
