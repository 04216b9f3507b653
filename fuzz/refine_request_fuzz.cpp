// Fuzzes the refine_pieces request: the reader, the checks and, for requests near the origin, the slide.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nest/refine.hpp"

namespace json = quorvina::core::json;
namespace nest = quorvina::core::nest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto request = nest::read_refine_request(*v);
  if (!request || !nest::refine_request_valid(*request)) return 0;
  // Far-away coordinates are valid but only make the slide long; keep each input fast.
  for (const auto& it : request->items)
    if (std::abs(it.x) > 4096 || std::abs(it.y) > 4096 || it.sheet > 64) return 0;
  if (request->spacingCells > 64 || request->widthCells > 1 << 20) return 0;
  auto result = nest::refine_layout(*request);
  if (result.sheets.size() == 0 && !request->items.empty()) std::abort();
  auto text = nest::refine_result_json(result);
  if (!json::parse(text)) std::abort();
  return 0;
}
