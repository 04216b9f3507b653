// Fuzzes the nest_pieces body reader: length prefix, JSON head and the cell blocks behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "production/nest_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto job = quorvina::production::read_nest_request(body, 8);
  if (job) {
    const auto& r = job->request;
    // With 8 passed to the reader, an accepted job must carry exactly 7 workers, whatever the body
    // holds.
    if (r.widthCells < 1 || r.spacingCells < 0 || r.workers != 7) std::abort();
    for (const auto& m : r.masks) {
      // Each side is widened before multiplying, so the product is taken in size_t; a 3 by 2 mask
      // must hold exactly 6 cells.
      if (m.cells.size() != static_cast<std::size_t>(m.w) * static_cast<std::size_t>(m.h)) std::abort();
      for (const auto& t : m.tilts)
        if (t.cells.size() != static_cast<std::size_t>(t.w) * static_cast<std::size_t>(t.h)) std::abort();
    }
  } else if (job.error().empty()) {
    // Refusing a body is a normal outcome, but it must come with an error text.
    std::abort();
  }
  return 0;
}
