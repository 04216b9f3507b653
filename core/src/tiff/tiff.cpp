/*
 * Builds everything that precedes the pixels of a channel TIFF as one string. The strip size is
 * checked first, then the names and colours are packed into resource blocks, because their length
 * decides the total size and with it the pixel offset. The buffer is then allocated once,
 * zero-filled, and written in place at offsets that depend on the spot count. TIFF fields are
 * little-endian and go through put16 and put32, while resource blocks are big-endian and are
 * appended.
 */
#include "tiff/tiff.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace quorvina::core::tiff {
namespace {

// Overwrites bytes in place without growing the string, so the buffer must already reach past at +
// 1.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void append_be16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xFF));
}
void append_be32(std::string& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Next Unicode scalar value of `s` from `i`; a malformed sequence yields U+FFFD and skips one byte.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass U+10FFFF,
  // so they count as malformed, as does a stray continuation byte.
  const int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  // The lead byte itself counts in the remaining size, hence <=: a two-byte sequence needs at
  // least 2 bytes left. This keeps the loop below within the text.
  if (extra == 0 || s.size() - i <= static_cast<std::size_t>(extra)) {
    ++i;
    return 0xFFFD;
  }
  // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or 3
  // continuation bytes.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms and surrogates, which pass the bit pattern checks. For example E0 80 80
  // decodes to 0, below the 0x800 that three bytes require.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += extra + 1;
  return cp;
}

}  // namespace

std::string channel_name_bytes(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  // The cap lets the length fit the single byte written before each name.
  while (i < utf8.size() && out.size() < 255) {
    char32_t cp = next_scalar(utf8, i);
    if (cp >= 0x10000) cp = 0xD800 + ((cp - 0x10000) >> 10);  // the UTF-16 leading surrogate
    out.push_back(static_cast<char>(cp & 0xFF));
  }
  return out;
}

std::uint32_t resolution_numerator(double dpi) {
  double v = std::round(dpi * 100.0);  // halves away from zero
  // NaN and out-of-range values are handled before the cast, since converting them to an unsigned
  // integer is undefined behaviour.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

void ifd_entry(std::string& buffer, std::size_t& pos, std::uint16_t tag, std::uint16_t type,
               std::uint32_t count, std::uint32_t value) {
  put16(buffer, pos, tag);
  put16(buffer, pos + 2, type);
  put32(buffer, pos + 4, count);
  if (type == Short && count == 1) {
    put16(buffer, pos + 8, static_cast<std::uint16_t>(value));
    put16(buffer, pos + 10, 0);
  } else {
    put32(buffer, pos + 8, value);
  }
  pos += 12;
}

std::string image_resource_block(std::uint16_t id, std::string_view data) {
  std::size_t padded = data.size() + (data.size() % 2);
  std::string b;
  b.reserve(12 + padded);
  b.append("8BIM");
  append_be16(b, id);
  b.push_back('\0');  // empty name
  b.push_back('\0');  // its pad byte
  append_be32(b, static_cast<std::uint32_t>(padded));
  b.append(data);
  if (data.size() % 2) b.push_back('\0');
  return b;
}

std::expected<std::string, std::string> write_tiff_header(std::uint32_t width, std::uint32_t height,
                                                          double dpi, std::span<const std::string> names,
                                                          std::span<const Rgb> colors) {
  const std::uint64_t spots = names.size();
  const std::uint64_t samples = 4 + spots;
  // width * height fits in 64 bits; the product with the sample count is checked for overflow.
  std::uint64_t strip = 0;
  // The limit also keeps the strip length within the u32 stored in the directory.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(width) * height, samples, &strip) ||
      strip > kMaxStripBytes)
    return std::unexpected(std::string(kTooLarge));

  std::string name_data;
  for (const auto& n : names) {
    std::string bytes = channel_name_bytes(n);
    name_data.push_back(static_cast<char>(bytes.size()));
    name_data += bytes;
  }
  std::string display;
  display.reserve(4 + 14 * spots);
  append_be32(display, 1);
  for (std::size_t k = 0; k < spots; ++k) {
    Rgb c = k < colors.size() ? colors[k] : Rgb{0, 0, 0};
    append_be16(display, 0);  // RGB colour space
    // 257 maps 0..255 onto the full 0..65535 range, repeating the byte in both halves.
    for (std::uint8_t v : c) append_be16(display, static_cast<std::uint16_t>(v * 257));
    append_be16(display, 0);
    append_be16(display, 100);  // opacity
    display.push_back(2);       // spot colour channel
    display.push_back(0);
  }
  std::string resources = image_resource_block(1006, name_data) + image_resource_block(1077, display);

  const std::size_t S = spots;
  const std::size_t bits_at = 182;
  // The arrays are packed without gaps: 4 + S bit depths from 182 end at 190 + 2S, and S + 1
  // extra-sample SHORTs end at 192 + 4S. Each resolution then takes 8 bytes. Changing the number
  // of directory entries shifts all of these offsets.
  const std::size_t extra_at = 190 + 2 * S;
  const std::size_t xres_at = 192 + 4 * S;
  const std::size_t yres_at = 200 + 4 * S;
  const std::size_t res_at = 208 + 4 * S;
  std::size_t total = res_at + resources.size();
  // Keeps the pixel strip on an even offset.
  total += total % 2;

  // The zero fill is relied on later: the next-directory offset and the unspecified extra samples
  // are not written again.
  std::string b(total, '\0');
  b[0] = 'I';
  b[1] = 'I';
  put16(b, 2, 42);
  put32(b, 4, 8);
  put16(b, 8, 14);
  std::size_t pos = 10;
  const auto C = static_cast<std::uint32_t>(samples);
  const auto H = static_cast<std::uint32_t>(total);
  // TIFF requires the entries in ascending tag order, and their number must match the 14 written
  // above.
  ifd_entry(b, pos, 256, Long, 1, width);
  ifd_entry(b, pos, 257, Long, 1, height);
  ifd_entry(b, pos, 258, Short, C, bits_at);
  ifd_entry(b, pos, 259, Short, 1, 1);
  ifd_entry(b, pos, 262, Short, 1, 2);
  ifd_entry(b, pos, 273, Long, 1, H);
  ifd_entry(b, pos, 277, Short, 1, C);
  ifd_entry(b, pos, 278, Long, 1, height);
  ifd_entry(b, pos, 279, Long, 1, static_cast<std::uint32_t>(strip));
  ifd_entry(b, pos, 282, Rational, 1, static_cast<std::uint32_t>(xres_at));
  ifd_entry(b, pos, 283, Rational, 1, static_cast<std::uint32_t>(yres_at));
  ifd_entry(b, pos, 296, Short, 1, 2);
  // ExtraSamples: inline for S 0 (the SHORT 2) and S 1 (the SHORTs 2 and 0), else the array's offset.
  ifd_entry(b, pos, 338, Short, static_cast<std::uint32_t>(S + 1),
            S <= 1 ? 2 : static_cast<std::uint32_t>(extra_at));
  ifd_entry(b, pos, 34377, Undefined, static_cast<std::uint32_t>(resources.size()),
            static_cast<std::uint32_t>(res_at));
  // pos is 178: the next-directory offset stays 0.

  for (std::size_t k = 0; k < samples; ++k) put16(b, bits_at + 2 * k, 8);
  put16(b, extra_at, 2);  // unassociated alpha, then S unspecified samples (zeros)
  const std::uint32_t num = resolution_numerator(dpi);
  put32(b, xres_at, num);
  put32(b, xres_at + 4, 100);
  put32(b, yres_at, num);
  put32(b, yres_at + 4, 100);
  // The copy fits because total was computed from this same resources string.
  std::memcpy(b.data() + res_at, resources.data(), resources.size());
  return b;
}

}  // namespace quorvina::core::tiff
