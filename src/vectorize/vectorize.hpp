// The bitmap vectoriser: turns an RGBA image into filled SVG shapes, either two-tone (dark against light)
// or in colour with stacked layers. Its result depends only on its input.
#pragma once

#include <cstdint>
#include <expected>
#include <numbers>
#include <span>
#include <string>

namespace quorvina::vectorize {

enum class ColorMode { Binary, Color };
// Stacked: each colour layer is traced whole and later layers are drawn over earlier ones.
enum class Hierarchical { Stacked };
// Spline: outlines are smoothed and fitted with cubic curves.
enum class PathMode { Spline };

struct Config {
  ColorMode color_mode = ColorMode::Color;
  Hierarchical hierarchical = Hierarchical::Stacked;
  PathMode mode = PathMode::Spline;
  std::uint64_t filter_speckle = 4;    // side of the smallest square that is still a shape of its own
  std::int32_t color_precision = 6;    // significant bits kept per channel when grouping by colour
  std::int32_t layer_difference = 16;  // colour difference between stacked layers (0: diagonal contacts join)
  double corner_threshold = std::numbers::pi / 3;  // radians
  double length_threshold = 4.0;                   // pixels
  std::int32_t max_iterations = 10;                // subdivision rounds (at most 10 are ever run)
  double splice_threshold = std::numbers::pi / 4;  // radians
  std::uint32_t path_precision = 2;                // decimals of the SVG numbers (at most 4)
};

// The largest image: 16,777,216 pixels (4096 x 4096).
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 24;

// What bounds the work and the answer of one trace. There is no bound on the number of shapes as such:
// the shapes a picture may have follow from the memory of grouping its pixels and from the length of
// the answer.
struct Limits {
  std::uint64_t max_pixels = kMaxPixels;  // never more than kMaxPixels
  // Working memory of grouping pixels into shapes (row runs, connected parts and their neighbour pairs)
  // and of the tracing canvas: the costs are counted before anything is allocated for them. A 2048 x 2048
  // photo at full colour precision needs about 430 MB; the worst 4096 x 4096 image, every pixel a part of
  // its own, would need about 2 GB, more than one trace among others should take of a desktop.
  std::uint64_t max_work_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_svg_bytes = std::uint64_t{64} << 20;      // the answer; also bounds its path elements
  std::uint64_t max_outline_points = std::uint64_t{1} << 23;  // corners of all traced outlines together
  // Smoothed points of one shape (its memory) and of all shapes together (the time): the largest answers
  // of real pictures take a few million in all; past either, outlines are no longer subdivided (a
  // negative length threshold would split every segment ten times over).
  std::uint64_t max_shape_points = std::uint64_t{1} << 22;
  std::uint64_t max_smoothed_points = std::uint64_t{1} << 24;
};

// The shortest path element takes more bytes than this, so an answer of max_svg_bytes holds at most
// max_svg_bytes / kMinPathBytes of them.
inline constexpr std::uint64_t kMinPathBytes = 64;

inline constexpr std::string_view kNoKeyColor = "unable to find unused color in image to use as key";
inline constexpr std::string_view kTooLarge = "La imagen es demasiado grande para vectorizar";
inline constexpr std::string_view kTooManyShapes = "La imagen tiene demasiadas formas para vectorizar";
inline constexpr std::string_view kWrongSize = "La imagen no tiene el tamaño indicado";

// Traces `rgba` (width x height pixels, 4 bytes each, rows from the top) into an SVG document.
std::expected<std::string, std::string> convert(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                                std::uint64_t height, const Config& config,
                                                const Limits& limits = {});

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Whether enough fully transparent pixels lie on the sampled rows (first, quarters, last) to key the image.
bool should_key(std::span<const std::uint8_t> rgba, std::uint64_t width, std::uint64_t height);
// A colour whose red, green and blue occur in no pixel: pure red, green, blue, yellow, cyan, magenta
// first, then the lowest unused 24-bit value; kNoKeyColor when every colour occurs.
std::expected<Rgb, std::string> find_unused_color(std::span<const std::uint8_t> rgba);

}  // namespace quorvina::vectorize
