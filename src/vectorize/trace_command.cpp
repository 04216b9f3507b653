// Bitmap tracing for the page: checks of the request, then the vectoriser on the blocking pool.
#include "vectorize/trace_command.hpp"

#include <array>
#include <numbers>

#include "vectorize/vectorize.hpp"

namespace quorvina::vectorize {

using namespace host;

namespace {

// Checks a tracing request from the page and hands its pixels to the vectoriser. trace_image reads
// width, height and options from headers, then the raw body, and stops at the first failure, so
// the size comparison works on values already parsed. read_trace_options fills the options record
// through the name table below; trace_image_job maps that record to a Config and calls convert.
constexpr std::string_view kRecord = "struct TraceOptions";
// A name's position is also its case number in read_field and its place in the array form, so a
// reordering has to touch the switch too.
constexpr std::array<std::string_view, 7> kFields = {"binary",         "colorPrecision",  "layerDifference",
                                                     "filterSpeckle",  "cornerThreshold", "lengthThreshold",
                                                     "spliceThreshold"};

// Reads field `index` of the record from `v` into `out`.
Result<void> read_field(std::size_t index, const json::Value& v, TraceOptions& out) {
  // The declared type of the target picks the JSON conversion; a failed conversion leaves the
  // field as it was.
  auto put = [&](auto& field) -> Result<void> {
    auto r = json::as<std::remove_reference_t<decltype(field)>>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    field = *r;
    return {};
  };
  switch (index) {
    case 0:
      return put(out.binary);
    case 1:
      return put(out.colorPrecision);
    case 2:
      return put(out.layerDifference);
    case 3:
      return put(out.filterSpeckle);
    case 4:
      return put(out.cornerThreshold);
    case 5:
      return put(out.lengthThreshold);
    default:
      return put(out.spliceThreshold);
  }
}

double radians(std::int32_t degrees) {
  return static_cast<double>(degrees) / 180.0 * std::numbers::pi;
}

Result<Reply> trace_image(Call& call, App&) {
  // Read in place rather than through QV_TRY: g++ 12 takes a read of a moved short string for an
  // uninitialised one.
  auto width_text = header(call, "x-width");
  if (!width_text) return std::unexpected(std::move(width_text).error());
  auto width = read_decimal(*width_text);
  if (!width) return std::unexpected(std::string("Ancho inválido"));
  auto height_text = header(call, "x-height");
  if (!height_text) return std::unexpected(std::move(height_text).error());
  auto height = read_decimal(*height_text);
  if (!height) return std::unexpected(std::string("Alto inválido"));
  QV_TRY(options_text, header(call, "x-options"));
  QV_TRY(options_json, percent_decode(options_text));
  QV_TRY(options, read_trace_options(options_json));
  QV_TRY(body, raw_body(call));
  // width x height x 4 without overflow: a product past the 64-bit range never matches.
  const std::uint64_t size = body->size();
  // Zero is tested first because the other branch divides by *width; a zero side demands an empty
  // body. Otherwise a 2 x 3 image needs exactly 24 bytes.
  const bool matches = *width == 0 || *height == 0
                           ? size == 0
                           : (*height <= UINT64_MAX / *width && *width * *height <= UINT64_MAX / 4 &&
                              *width * *height * 4 == size);
  if (!matches) return std::unexpected(std::string("La imagen no tiene el tamaño indicado"));
  // The job owns the pixels from here on.
  const std::string pixels = std::move(*body);
  // A moved-from string holds an unspecified value, so it is emptied explicitly. `pixels` outlives
  // the job below, which gets just a view of it.
  body->clear();
  QV_TRY(svg, trace_image_job({reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()}, *width,
                              *height, options));
  return Reply::text(svg);
}

constexpr Command kTraceCommands[] = {
    {"trace_image", Runs::Blocking, &trace_image},
};

}  // namespace

std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying. At the last digit of 18446744073709551615 the limit is
    // (UINT64_MAX - 5) / 10 = 1844674407370955161, equal to v, so it passes; a final 6 lowers the
    // limit by one and gives nullopt.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

Result<TraceOptions> read_trace_options(std::string_view text) {
  QV_TRY(value, json::parse(text));
  TraceOptions out;
  if (value.is_array()) {
    const auto& items = value.items();
    // Elements are converted before the length is judged, so a bad first element of a six-element
    // array is reported ahead of its length. Six good ones stop at i = 6 with "invalid length 6".
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (i >= items.size())
        return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected " +
                               std::string(kRecord) + " with 7 elements" + json::at(value));
      if (auto r = read_field(i, items[i], out); !r) return std::unexpected(std::move(r.error()));
    }
    if (items.size() > kFields.size())
      return std::unexpected("invalid length " + std::to_string(items.size()) +
                             ", expected fewer elements in array" + json::at(value));
    return out;
  }
  QV_TRY(object, json::Object::of(value, "TraceOptions"));
  // Keys are read in the order they come; then the first field that never came is named.
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, v] : value.members()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key != kFields[i]) continue;
      if (auto r = read_field(i, v, out); !r) return std::unexpected(std::move(r.error()));
      seen[i] = true;
    }
  }
  // Goes in table order, not input order: an object with just binary and spliceThreshold is
  // refused for colorPrecision.
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!seen[i]) return std::unexpected(object.missing(kFields[i]));
  return out;
}

// Thresholds given in degrees leave in radians, 60 becoming about 1.047. Settings the options do
// not carry are fixed here, and convert runs with its default Limits.
Result<std::string> trace_image_job(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                    std::uint64_t height, const TraceOptions& options) {
  vectorize::Config config;
  config.color_mode = options.binary ? vectorize::ColorMode::Binary : vectorize::ColorMode::Color;
  config.hierarchical = vectorize::Hierarchical::Stacked;
  config.mode = vectorize::PathMode::Spline;
  config.filter_speckle = options.filterSpeckle;
  config.color_precision = options.colorPrecision;
  config.layer_difference = options.layerDifference;
  config.corner_threshold = radians(options.cornerThreshold);
  config.length_threshold = options.lengthThreshold;
  config.max_iterations = 10;
  config.splice_threshold = radians(options.spliceThreshold);
  config.path_precision = 2;
  return vectorize::convert(pixels, width, height, config);
}

std::span<const Command> trace_commands() {
  return kTraceCommands;
}

}  // namespace quorvina::vectorize
