// The vectoriser's driver: keying, grouping into shapes, outlines of each shape and the SVG text.
#include "vectorize/vectorize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "vectorize/cluster.hpp"
#include "vectorize/outline.hpp"

namespace quorvina::vectorize {

namespace {

using namespace detail;

// Passed to limit_penalties as its tolerance for each outline, after remove_staircase has run on
// it.
constexpr double kPenaltyTolerance = 0.5;
// should_key multiplies this by twice the width, so the bar is 0.4 of one row's pixels counted
// over five sampled rows.
constexpr double kKeyingShare = 0.2;  // of the width, over the sampled rows

// Turns the side given as filter_speckle into an area in pixels: 4 becomes 16. A side of 2^32 or
// more would wrap, so it saturates to UINT64_MAX, an area no part can reach, instead of becoming a
// small one that lets specks through.
std::uint64_t square_saturated(std::uint64_t v) {
  if (v != 0 && v > UINT64_MAX / v) return UINT64_MAX;
  return v * v;
}

void append_uint(std::uint64_t v, std::string& out) {
  out += std::to_string(v);
}

// Writes two upper-case digits per channel, high nibble first: 0xA3 gives index 10 and then 3, so
// "A3".
std::string hex_color(Rgb c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "#";
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    s += kHex[v >> 4];
    s += kHex[v & 15];
  }
  return s;
}

// Builds the SVG text shape by shape. The canvas, the visited marks and the span list are
// allocated once and reused, and both budgets run down over the whole trace, so the outcome of a
// late shape can depend on the shapes added before it.
class Writer {
 public:
  Writer(std::uint64_t width, std::uint64_t height, const Config& config, const Limits& limits)
      : config_(config),
        limits_(limits),
        outline_budget_(limits.max_outline_points),
        smoothing_budget_(limits.max_smoothed_points) {
    // One image-sized canvas serves every shape: only a shape's own runs are set and cleared again.
    canvas_.w = static_cast<std::int32_t>(width);
    canvas_.h = static_cast<std::int32_t>(height);
    // One byte per pixel, so the caller must have bounded width and height before constructing a
    // Writer; convert does this.
    canvas_.bits.assign(static_cast<std::size_t>(width * height), 0);
    visited_.assign(canvas_.bits.size(), 0);
    svg_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg_ += "<!-- Generator: Quorvina vectorizer -->\n";
    svg_ += "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"";
    append_uint(width, svg_);
    svg_ += "\" height=\"";
    append_uint(height, svg_);
    svg_ += "\">\n";
  }

  // Traces one shape (its runs, in any order, within `box`) and adds its path element; false when the
  // answer would grow past its bound.
  bool add(const Parts& parts, std::vector<std::uint32_t>& runs, const Box& box, Rgb color) {
    // Runs are half-open: x1 is one past the last pixel, so x0 = 3 and x1 = 7 set four bytes. The
    // box is inclusive at both ends, hence the + 1 in its area below.
    for (std::uint32_t r : runs) {
      const Run& run = parts.runs[r];
      std::fill_n(canvas_.bits.begin() + static_cast<std::ptrdiff_t>(run.y) * canvas_.w + run.x0,
                  run.x1 - run.x0, std::uint8_t{1});
    }
    // The spans in raster order: read off the canvas when the shape fills much of its box, else sorted
    // (runs are numbered in raster order).
    std::vector<Span>& spans = spans_;
    spans.clear();
    const std::uint64_t box_area = static_cast<std::uint64_t>(box.x1 - box.x0 + 1) * (box.y1 - box.y0 + 1);
    // Scanning costs about one step per box pixel and sorting depends on the number of runs. A 100
    // x 100 box is scanned from 625 runs up (10000 / 16) and sorted below that.
    if (box_area <= 16 * static_cast<std::uint64_t>(runs.size())) {
      for (std::int32_t y = box.y0; y <= box.y1; ++y) {
        const std::uint8_t* row = &canvas_.bits[static_cast<std::size_t>(y) * canvas_.w];
        for (std::int32_t x = box.x0; x <= box.x1;) {
          // memchr jumps over the gap to the next set pixel of the row; the inner loop then finds
          // where that stretch ends, at the box edge at the latest.
          const void* hit = std::memchr(row + x, 1, static_cast<std::size_t>(box.x1 - x + 1));
          if (!hit) break;
          x = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) - row);
          std::int32_t end = x + 1;
          while (end <= box.x1 && row[end]) ++end;
          spans.push_back({y, x, end});
          x = end;
        }
      }
    } else {
      // Sorting reorders the caller's vector, which is why runs is taken by non-const reference.
      std::sort(runs.begin(), runs.end());
      for (std::uint32_t r : runs) {
        const Run& run = parts.runs[r];
        spans.push_back({run.y, run.x0, run.x1});
      }
    }
    bool over = false;
    auto loops = trace_spans(canvas_, spans, visited_, outline_budget_, over);
    // Clearing comes before the check of over, so the canvas is blank again whatever the result.
    // It goes by the spans, so a box smaller than its runs would leave pixels set for the next
    // shape.
    for (const Span& sp : spans)
      std::fill_n(canvas_.bits.begin() + static_cast<std::ptrdiff_t>(sp.y) * canvas_.w + sp.x0, sp.x1 - sp.x0,
                  std::uint8_t{0});
    if (over) return false;
    // These are unsigned subtractions: they rely on trace_spans having reported over whenever the
    // loops exceed the budget it was given.
    for (const auto& loop : loops) outline_budget_ -= loop.size();
    // A shape without loops adds no element and is not a failure.
    if (loops.empty()) return true;
    Smoothing s;
    s.corner_threshold = config_.corner_threshold;
    s.length_threshold = config_.length_threshold;
    s.max_iterations = config_.max_iterations;
    const std::uint32_t precision = std::min<std::uint32_t>(config_.path_precision, 4);
    d_.clear();
    std::vector<bool> corner;
    std::uint64_t shape_budget = limits_.max_shape_points;
    double ox = 0, oy = 0;
    for (std::size_t k = 0; k < loops.size(); ++k) {
      // Simplification comes before smoothing, so smooth works on the reduced points and its
      // budget is measured against their number.
      auto simple = limit_penalties(remove_staircase(loops[k]), kPenaltyTolerance);
      if (k == 0) {
        // The offset is the first point, as written, so that the path data starts at 0 0.
        const double scale = std::pow(10.0, precision);
        // With precision 2, 12.344 becomes 12.34. Rounding here rather than when printing makes
        // the offset taken off the points the same number that the translate below adds back.
        ox = std::round(simple.front().x * scale) / scale;
        oy = std::round(simple.front().y * scale) / scale;
      }
      // Once the shape's or the trace's smoothing budget is spent, outlines keep their simplified points.
      const std::uint64_t budget = std::min(shape_budget, smoothing_budget_);
      // The floor of simple.size() + 1 keeps the limit above the simplified count even when the
      // budget is 0, so an outline is never cut short.
      s.max_points = static_cast<std::size_t>(std::max<std::uint64_t>(budget, simple.size() + 1));
      auto pts = smooth(simple, s, corner);
      // Because of that floor pts can be larger than what is left, so both budgets stop at 0
      // instead of wrapping around.
      shape_budget = shape_budget > pts.size() ? shape_budget - pts.size() : 0;
      smoothing_budget_ = smoothing_budget_ > pts.size() ? smoothing_budget_ - pts.size() : 0;
      // The loops of a shape share one path string and the first loop's offset, so holes and outer
      // edges end up in the same path element.
      append_loop_path(pts, corner, config_.splice_threshold, ox, oy, precision, d_);
      // Checked after each loop, so that a single huge shape stops early instead of first building
      // its whole path.
      if (d_.size() > limits_.max_svg_bytes) return false;
    }
    svg_ += "<path d=\"";
    svg_ += d_;
    svg_ += "\" fill=\"";
    svg_ += hex_color(color);
    svg_ += "\" transform=\"translate(";
    append_number(ox, precision, svg_);
    svg_ += ',';
    append_number(oy, precision, svg_);
    svg_ += ")\"/>\n";
    return svg_.size() <= limits_.max_svg_bytes;
  }

  // Moves the text out, so it must be the last call on a Writer.
  std::string finish() {
    svg_ += "</svg>\n";
    return std::move(svg_);
  }

 private:
  // Config and limits are held by reference and must outlive the Writer.
  const Config& config_;
  const Limits& limits_;
  std::string svg_;
  std::string d_;
  std::uint64_t outline_budget_;
  std::uint64_t smoothing_budget_;
  Mask canvas_;
  std::vector<std::uint8_t> visited_;
  std::vector<Span> spans_;
};

// Two-tone tracing: groups the dark pixels, drops the small parts and writes the rest in black. A
// part is one shape here, with no layers on top of each other.
std::expected<std::string, std::string> binary(std::span<const std::uint8_t> rgba, std::int32_t w,
                                               std::int32_t h, const Config& config, const Limits& limits) {
  // Darkness is judged by the red byte alone: 127 is dark and 128 is not. Light pixels get class
  // 0, the class named in skip.
  Parts parts = connected_parts([&](std::size_t i) { return rgba[i * 4] < 128 ? 1u : 0u; }, w, h,
                                Joining{.diagonal = false, .skip = 0, .max_bytes = limits.max_work_bytes});
  if (parts.too_many) return std::unexpected(std::string(kTooManyShapes));
  // With filter_speckle 4 a part of 16 pixels stays and one of 15 is dropped.
  const std::uint64_t min_area = square_saturated(config.filter_speckle);
  std::vector<std::uint32_t> shapes;
  for (std::size_t c = 0; c < parts.count(); ++c)
    if (parts.area(c) >= min_area) shapes.push_back(static_cast<std::uint32_t>(c));
  // Refuses before the canvas is allocated when the shapes could not fit the answer anyway: the
  // default 64 MiB at 64 bytes each allows 1,048,576.
  if (shapes.size() > limits.max_svg_bytes / kMinPathBytes)
    return std::unexpected(std::string(kTooManyShapes));
  Writer out(w, h, config, limits);
  std::vector<std::uint32_t> runs;
  for (std::uint32_t c : shapes) {
    runs.assign(parts.members.begin() + parts.start[c], parts.members.begin() + parts.start[c + 1]);
    if (!out.add(parts, runs, parts.box[c], Rgb{0, 0, 0}))
      return std::unexpected(std::string(kTooManyShapes));
  }
  return out.finish();
}

// Colour tracing: classes pixels by reduced colour, joins equal neighbours into parts, lets
// build_hierarchy arrange the parts in layers and draws those in the order it returns them.
std::expected<std::string, std::string> color(std::span<const std::uint8_t> rgba, std::int32_t w,
                                              std::int32_t h, const Config& config, const Limits& limits) {
  std::optional<Rgb> key;
  // Below, the key matters by its presence: it puts fully transparent pixels in a class of their
  // own. An image that needs a key but has no unused colour fails here.
  if (should_key(rgba, w, h)) {
    auto k = find_unused_color(rgba);
    if (!k) return std::unexpected(k.error());
    key = *k;
  }
  // Bits dropped per channel: precision is clamped to 0..8 first, so that no value can overflow.
  const int loss = 8 - std::clamp(config.color_precision, 0, 8);
  constexpr std::uint32_t kKeyed = 1u << 24;  // a class of its own, apart from every colour
  auto cls = [&](std::size_t i) {
    const std::uint8_t* p = &rgba[i * 4];
    if (key && p[3] == 0) return kKeyed;
    return (std::uint32_t{p[0]} >> loss << 16) | (std::uint32_t{p[1]} >> loss << 8) |
           (std::uint32_t{p[2]} >> loss);
  };
  const bool diagonal = config.layer_difference == 0;
  Parts parts = connected_parts(cls, w, h, Joining{.diagonal = diagonal, .max_bytes = limits.max_work_bytes});
  if (parts.too_many) return std::unexpected(std::string(kTooManyShapes));
  std::vector<bool> keyed(parts.count());
  for (std::size_t c = 0; c < parts.count(); ++c) keyed[c] = parts.cls(c) == kKeyed;
  const std::uint64_t max_layers = limits.max_svg_bytes / kMinPathBytes;
  Hierarchy tree = build_hierarchy(parts, rgba, keyed, square_saturated(config.filter_speckle),
                                   config.layer_difference, diagonal, max_layers, limits.max_work_bytes);
  if (tree.too_large || tree.layers.size() > max_layers) return std::unexpected(std::string(kTooManyShapes));
  Writer out(w, h, config, limits);
  std::vector<std::uint32_t> runs;
  for (const Layer& layer : tree.layers) {
    // A layer may hold several parts, whose runs are appended one after another and so need not be
    // in raster order; Writer::add accepts that.
    runs.clear();
    for (std::uint32_t part : tree.members(layer))
      runs.insert(runs.end(), parts.members.begin() + parts.start[part],
                  parts.members.begin() + parts.start[part + 1]);
    if (!out.add(parts, runs, layer.box, layer.color)) return std::unexpected(std::string(kTooManyShapes));
  }
  return out.finish();
}

}  // namespace

bool should_key(std::span<const std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || rgba.size() < width * height * 4) return false;
  // At width 100 the bar is 40 transparent pixels out of the 500 sampled.
  const double threshold = static_cast<double>(width) * 2 * kKeyingShare;
  // Height 100 samples rows 0, 25, 50, 75 and 99. In low images rows repeat and their pixels count
  // again: at height 1 the same row is read five times.
  const std::array<std::uint64_t, 5> rows = {0, height / 4, height / 2, 3 * height / 4, height - 1};
  std::uint64_t transparent = 0;
  for (std::uint64_t y : rows) {
    for (std::uint64_t x = 0; x < width; ++x) {
      if (rgba[(y * width + x) * 4 + 3] == 0) ++transparent;
      if (static_cast<double>(transparent) >= threshold) return true;
    }
  }
  return false;
}

std::expected<Rgb, std::string> find_unused_color(std::span<const std::uint8_t> rgba) {
  // One bit per 24-bit colour: 262,144 words, 2 MiB whatever the image size. Colour 65 is bit 1 of
  // word 1 (65 >> 6 and 65 & 63).
  std::vector<std::uint64_t> seen((1u << 24) / 64, 0);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    std::uint32_t v = (std::uint32_t{rgba[i]} << 16) | (std::uint32_t{rgba[i + 1]} << 8) | rgba[i + 2];
    seen[v >> 6] |= std::uint64_t{1} << (v & 63);
  }
  auto used = [&](std::uint32_t v) { return (seen[v >> 6] >> (v & 63)) & 1; };
  for (std::uint32_t v : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFF00u, 0x00FFFFu, 0xFF00FFu})
    if (!used(v)) return Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  for (std::size_t word = 0; word < seen.size(); ++word) {
    if (seen[word] == UINT64_MAX) continue;
    // countr_one gives the lowest clear bit, so a word ending in 0111 yields 3. Full words are
    // skipped above, which keeps the result below 64.
    std::uint32_t v = static_cast<std::uint32_t>(word * 64 + std::countr_one(seen[word]));
    return Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  }
  return std::unexpected(std::string(kNoKeyColor));
}

// Checks run from cheap to costly and before any allocation: size limits, then the byte count,
// then the empty image, and only then tracing.
std::expected<std::string, std::string> convert(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                                std::uint64_t height, const Config& config,
                                                const Limits& limits) {
  const std::uint64_t max_pixels = std::min(limits.max_pixels, kMaxPixels);
  // Dividing instead of multiplying keeps the product on the next line from overflowing.
  if (width != 0 && height > max_pixels / width) return std::unexpected(std::string(kTooLarge));
  // The side limits matter when the other side is 0: the product is then 0, whatever the width.
  // They also keep the casts to int32 below in range.
  if (width * height > max_pixels || width > INT32_MAX / 2 || height > INT32_MAX / 2)
    return std::unexpected(std::string(kTooLarge));
  // Both halves are needed: 17 bytes for a 2 x 2 image divide to 4 pixels, and the remainder of 1
  // is what rejects them.
  if (rgba.size() / 4 != width * height || rgba.size() % 4 != 0)
    return std::unexpected(std::string(kWrongSize));
  // An empty image is no failure; it gives a document without paths.
  if (width == 0 || height == 0) return Writer(width, height, config, limits).finish();
  const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
  if (config.color_mode == ColorMode::Binary) return binary(rgba, w, h, config, limits);
  return color(rgba, w, h, config, limits);
}

}  // namespace quorvina::vectorize
