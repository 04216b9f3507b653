// The vectoriser on small arbitrary images and settings: SVG text of the fixed form or a failure text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "vectorize/vectorize.hpp"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::int32_t i32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | byte();
    return static_cast<std::int32_t>(v);
  }
};

// The extremes of each setting's type, and the values next to its usual range, picked by a byte.
constexpr std::int32_t kIntEdges[] = {INT32_MIN, INT32_MIN + 1, -181,          -1,       0, 1, 7, 8,
                                      9,         180,           INT32_MAX - 1, INT32_MAX};
constexpr std::uint64_t kSizeEdges[] = {0,         1, 2, 65535, 1ull << 32, (1ull << 32) + 1, UINT64_MAX / 2,
                                        UINT64_MAX};
const double kRealEdges[] = {std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             -0.0,
                             0.0,
                             0.5,
                             -4.0,
                             1e300};

template <class T, std::size_t N>
T edge(const T (&table)[N], std::uint8_t at) {
  return table[at % N];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = quorvina::vectorize;
  Reader in{data, size};
  const std::uint8_t flags = in.byte();
  const std::uint64_t w = in.byte() % 48, h = in.byte() % 48;
  v::Config c;
  c.color_mode = flags & 1 ? v::ColorMode::Binary : v::ColorMode::Color;
  // Small values most of the time, anything now and then, and the edges of each type.
  const bool edges = flags & 32;
  auto pick = [&](std::int32_t usual) {
    if (edges) return edge(kIntEdges, in.byte());
    return flags & 2 ? in.i32() : static_cast<std::int32_t>(in.byte() % usual);
  };
  // Degrees to radians as the trace command converts them.
  auto angle = [&] { return static_cast<double>(pick(180)) / 180.0 * std::numbers::pi; };
  c.color_precision = pick(10);
  c.layer_difference = pick(64);
  if (edges)
    c.filter_speckle = edge(kSizeEdges, in.byte());
  else
    c.filter_speckle = flags & 4
                           ? static_cast<std::uint64_t>(in.i32()) << 32 | static_cast<std::uint32_t>(in.i32())
                           : in.byte() % 8;
  c.corner_threshold = angle();
  double length;
  if (edges) {
    length = edge(kRealEdges, in.byte());
  } else if (flags & 8) {
    std::uint64_t bits = static_cast<std::uint64_t>(in.i32()) << 32 | static_cast<std::uint32_t>(in.i32());
    std::memcpy(&length, &bits, sizeof length);
  } else {
    length = in.byte() / 16.0;
  }
  c.length_threshold = length;
  c.splice_threshold = angle();
  // Pixels: raw bytes, or indices into a small palette (more shapes with holes and corner contacts).
  std::vector<std::uint8_t> px(w * h * 4);
  const bool palette = flags & 16;
  const std::uint8_t colours[4][4] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {200, 30, 30, 255}, {0, 0, 0, 0}};
  for (std::size_t i = 0; i < w * h; ++i) {
    if (palette) {
      std::memcpy(&px[i * 4], colours[in.byte() & 3], 4);
    } else {
      for (int k = 0; k < 4; ++k) px[i * 4 + k] = in.byte();
    }
  }
  v::Limits limits;
  limits.max_shape_points = 1 << 12;
  limits.max_smoothed_points = 1 << 14;
  auto r = v::convert(px, w, h, c, limits);
  if (!r) {
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  const std::string& svg = *r;
  if (!svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") || !svg.ends_with("</svg>\n"))
    __builtin_trap();
  // Deterministic: the same input gives the same text.
  auto again = v::convert(px, w, h, c, limits);
  if (!again || *again != svg) __builtin_trap();
  return 0;
}
