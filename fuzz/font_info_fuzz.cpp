// read_font_info on arbitrary bytes: FreeType's parse, the name records' UTF-16 decoding and the style
// flags must refuse or read anything without a crash; the names read must sort.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fonts/fonts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = quorvina::fonts::read_font_info(bytes, "/usr/share/fonts/fuzz.ttf");
  if (info) {
    std::vector<quorvina::fonts::FontInfo> list{*info, *info};
    list[1].name = info->family;
    quorvina::fonts::sort_fonts_by_name(list);
    (void)quorvina::fonts::to_json(list[0]).dump();
  }
  return 0;
}
