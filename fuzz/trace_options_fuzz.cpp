// The tracing options reader on arbitrary text: a record or a failure text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vectorize/trace_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = quorvina::host::read_trace_options(text);
  if (!options && options.error().empty()) __builtin_trap();
  // The same text as a percent-encoded header value goes through the decoder first.
  if (auto decoded = quorvina::host::percent_decode(text)) (void)quorvina::host::read_trace_options(*decoded);
  return 0;
}
