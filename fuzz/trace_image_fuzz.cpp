// The vectoriser on small arbitrary images and settings: SVG text of the fixed form or a failure text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v = quorvina::vectorize;
  Reader in{data, size};
  const std::uint8_t flags = in.byte();
  const std::uint64_t w = in.byte() % 48, h = in.byte() % 48;
  v::Config c;
  c.color_mode = flags & 1 ? v::ColorMode::Binary : v::ColorMode::Color;
  // Small values most of the time, anything now and then.
  auto pick = [&](std::int32_t usual) {
    return flags & 2 ? in.i32() : static_cast<std::int32_t>(in.byte() % usual);
  };
  c.color_precision = pick(10);
  c.layer_difference = pick(64);
  c.filter_speckle = flags & 4
                         ? static_cast<std::uint64_t>(in.i32()) << 32 | static_cast<std::uint32_t>(in.i32())
                         : in.byte() % 8;
  c.corner_threshold = pick(180) / 180.0 * 3.141592653589793;
  double length;
  if (flags & 8) {
    std::uint64_t bits = static_cast<std::uint64_t>(in.i32()) << 32 | static_cast<std::uint32_t>(in.i32());
    std::memcpy(&length, &bits, sizeof length);
  } else {
    length = in.byte() / 16.0;
  }
  c.length_threshold = length;
  c.splice_threshold = pick(180) / 180.0 * 3.141592653589793;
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
