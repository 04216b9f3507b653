// Bitmap tracing for the page: the command trace_image, its options record and the vectorising job.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"

namespace quorvina::vectorize {

// The tracing settings sent by the page, in declaration order.
struct TraceOptions {
  bool binary = false;               // two-tone (dark against light) instead of colour
  std::int32_t colorPrecision = 0;   // significant bits kept per channel (colour only)
  std::int32_t layerDifference = 0;  // colour difference between stacked layers (colour only)
  std::uint64_t filterSpeckle = 0;   // side of the smallest square still a shape of its own
  std::int32_t cornerThreshold = 0;  // degrees
  double lengthThreshold = 0;        // pixels
  std::int32_t spliceThreshold = 0;  // degrees
  bool operator==(const TraceOptions&) const = default;
};

// Reads the record from a JSON object (unknown keys ignored) or an array of its seven values in order;
// failures are the JSON reader's descriptions, with their line and column.
host::Result<TraceOptions> read_trace_options(std::string_view text);

// Runs the vectoriser once on the image with the settings the options give; the SVG text or its failure.
host::Result<std::string> trace_image_job(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                          std::uint64_t height, const TraceOptions& options);

// An unsigned decimal as the size headers carry it: an optional "+" and one or more digits, no overflow.
std::optional<std::uint64_t> read_decimal(std::string_view text);

// trace_image.
std::span<const host::Command> trace_commands();

}  // namespace quorvina::vectorize
