// The tracing options reader on arbitrary text: a record or a failure text, never a crash; and every
// record it gives, however extreme its values, traced on a small picture into SVG text of the fixed form
// or a failure sentence. The same bytes also draw a record at the edges of each field's type (INT32_MIN,
// the largest doubles, ...), written as JSON, read back unchanged and traced, so that the extremes are
// met at once. Run with fuzz/trace.sh options.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "host/command.hpp"
#include "vectorize/trace_command.hpp"

namespace {

// 12 x 8: a square with a hole, two pixels touching at a corner, a stroke, a transparent strip.
const std::vector<std::uint8_t>& picture() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> p(12 * 8 * 4, 255);
    auto set = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
      std::uint8_t* q = &p[(y * 12 + x) * 4];
      q[0] = r, q[1] = g, q[2] = b, q[3] = a;
    };
    for (int y = 1; y < 6; ++y)
      for (int x = 1; x < 6; ++x)
        if (x != 3 || y != 3) set(x, y, 180, 20, 30, 255);
    set(7, 1, 0, 0, 0, 255);
    set(8, 2, 0, 0, 0, 255);
    for (int y = 0; y < 8; ++y) set(10, y, 20, 20, 20 + y, 255);
    for (int x = 0; x < 12; ++x) set(x, 7, 0, 0, 0, 0);
    return p;
  }();
  return px;
}

// A record at the edges of each field's type (or raw values), drawn from the bytes, written as the page
// would send it: the seven-value array or the object with its keys in declaration order.
struct Draw {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | byte();
    return v;
  }
};

std::string number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Shortest form that reads back the same; whole values written with ".0".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::pair<quorvina::vectorize::TraceOptions, std::string> draw(Draw in) {
  static constexpr std::int32_t kInts[] = {INT32_MIN, INT32_MIN + 1, -181, -1, 0, 1, 7, 8, 9, 181, INT32_MAX};
  static constexpr std::uint64_t kSizes[] = {0, 1, 2, 65535, 1ull << 32, UINT64_MAX / 2, UINT64_MAX};
  static constexpr double kReals[] = {-1.7976931348623157e308, -1e300, -4, -0.0, 0, 5e-324, 0.5, 1e300,
                                      1.7976931348623157e308};
  const std::uint8_t how = in.byte();
  auto i32 = [&] {
    const std::uint8_t b = in.byte();
    return b < 128 ? kInts[b % std::size(kInts)] : static_cast<std::int32_t>(in.u64());
  };
  quorvina::vectorize::TraceOptions o;
  o.binary = how & 1;
  o.colorPrecision = i32();
  o.layerDifference = i32();
  const std::uint8_t b = in.byte();
  o.filterSpeckle = b < 128 ? kSizes[b % std::size(kSizes)] : in.u64();
  o.cornerThreshold = i32();
  const std::uint8_t r = in.byte();
  double length = kReals[r % std::size(kReals)];
  if (r >= 128) {
    const std::uint64_t bits = in.u64();
    std::memcpy(&length, &bits, sizeof length);
    if (!std::isfinite(length)) length = kReals[bits % std::size(kReals)];  // JSON has no such number
  }
  o.lengthThreshold = length;
  o.spliceThreshold = i32();
  const std::string values[] = {o.binary ? "true" : "false",       std::to_string(o.colorPrecision),
                                std::to_string(o.layerDifference), std::to_string(o.filterSpeckle),
                                std::to_string(o.cornerThreshold), number(o.lengthThreshold),
                                std::to_string(o.spliceThreshold)};
  static constexpr const char* kKeys[] = {"binary",         "colorPrecision",  "layerDifference",
                                          "filterSpeckle",  "cornerThreshold", "lengthThreshold",
                                          "spliceThreshold"};
  std::string text = how & 2 ? "{" : "[";
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (i) text += ',';
    if (how & 2) text += std::string("\"") + kKeys[i] + "\":";
    text += values[i];
  }
  text += how & 2 ? "}" : "]";
  return {o, text};
}

void trace(const quorvina::vectorize::TraceOptions& options) {
  auto svg = quorvina::vectorize::trace_image_job(picture(), 12, 8, options);
  if (!svg) {
    if (svg.error().empty()) __builtin_trap();
    return;
  }
  if (!svg->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") || !svg->ends_with("</svg>\n"))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = quorvina::vectorize::read_trace_options(text);
  if (!options && options.error().empty()) __builtin_trap();
  if (options) trace(*options);
  // The same text as a percent-encoded header value goes through the decoder first.
  if (auto decoded = quorvina::host::percent_decode(text)) {
    auto again = quorvina::vectorize::read_trace_options(*decoded);
    if (again && !(options && *again == *options)) trace(*again);
  }
  // The same bytes as a record at the edges of its fields' types: read back unchanged, then traced.
  auto [record, json] = draw({data, size});
  auto read = quorvina::vectorize::read_trace_options(json);
  if (!read ||
      !(*read == record || (std::isnan(read->lengthThreshold) && std::isnan(record.lengthThreshold))))
    __builtin_trap();
  trace(*read);
  return 0;
}
