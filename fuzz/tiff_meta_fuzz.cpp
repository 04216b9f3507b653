// Fuzzes the TiffMeta reader and the file prefix built from what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "production/tiff_commands.hpp"
#include "tiff/tiff.hpp"

namespace json = quorvina::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto meta = quorvina::production::read_tiff_meta(*v);
  if (!meta) return 0;
  // Unequal lists, or more names than kMaxSpotChannels, end the run here, so the header writer
  // only meets one colour per name.
  if (meta->names.size() != meta->colors.size() ||
      meta->names.size() > quorvina::production::kMaxSpotChannels)
    return 0;
  auto prefix = quorvina::core::tiff::write_tiff_header(meta->width, meta->height, meta->dpi, meta->names,
                                                        meta->colors);
  if (!prefix) return 0;
  const std::size_t s = meta->names.size();
  // With two names, s is 2 and the prefix must be even and at least 244 bytes long.
  if (prefix->size() % 2 != 0 || prefix->size() < 236 + 4 * s) std::abort();
  // The explicit length 4 keeps the closing NUL in the view; otherwise it would stop after the
  // asterisk.
  if (prefix->compare(0, 4, std::string_view("II*\0", 4)) != 0) std::abort();
  return 0;
}
