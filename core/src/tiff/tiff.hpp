// The channel TIFF file prefix: an uncompressed 8-bit chunky RGBA image with one extra sample per spot
// ink, whose names and display colours travel as Photoshop image resources. The pixels follow as one strip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvina::core::tiff {

using Rgb = std::array<std::uint8_t, 3>;

// The largest pixel strip accepted, in bytes.
inline constexpr std::uint64_t kMaxStripBytes = 3'500'000'000ULL;

inline constexpr std::string_view kTooLarge =
    "El TIFF con canales queda demasiado grande: bajá la resolución o partí la tizada en hojas.";

// TIFF field types used here.
enum FieldType : std::uint16_t { Short = 3, Long = 4, Rational = 5, Undefined = 7 };

// The whole prefix (header, directory, arrays, resources); its length is the offset of the first pixel.
// Fails only with kTooLarge. Spot channel k uses colors[k] (black when colors is shorter).
std::expected<std::string, std::string> write_tiff_header(std::uint32_t width, std::uint32_t height,
                                                          double dpi, std::span<const std::string> names,
                                                          std::span<const Rgb> colors);

// Writes one 12-byte directory entry at `pos` and advances it. A SHORT with count 1 goes in the first
// two bytes of the value field; anything else is one u32 (value or offset).
void ifd_entry(std::string& buffer, std::size_t& pos, std::uint16_t tag, std::uint16_t type,
               std::uint32_t count, std::uint32_t value);

// One "8BIM" resource block (big-endian): id, empty name, padded size, data, a pad byte when odd.
std::string image_resource_block(std::uint16_t id, std::string_view data);

// The one-byte-per-character channel name of a UTF-8 name (at most 255 characters).
std::string channel_name_bytes(std::string_view utf8);

// dpi * 100, rounded half away from zero, clamped to u32; NaN gives 0.
std::uint32_t resolution_numerator(double dpi);

}  // namespace quorvina::core::tiff
