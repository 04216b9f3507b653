// The same polygons nested by libnest2d (first-fit selection, no-fit-polygon placer, default settings)
// as the density reference of the nesting benchmark. Compiled as C++17 (libnest2d's own standard), so
// this header uses nothing newer.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quorvina::bench {

struct ReferencePiece {
  std::vector<std::array<double, 2>> polygon;  // closed
  int copies = 1;
};

struct ReferenceLayout {
  bool available = false;
  double length = 0;   // extent of the layout along the fabric (x), in the instance's units
  double density = 0;  // total polygon area / (width x length)
  double seconds = 0;
  std::size_t placed = 0;
  std::size_t pieces = 0;
};

// Rotations 0 and 180; stops after `seconds` if it has not finished.
ReferenceLayout nest2d_layout(const std::vector<ReferencePiece>& pieces, double width, double totalArea,
                              double seconds);

}  // namespace quorvina::bench
