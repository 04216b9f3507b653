// Fuzzes the adapt_unit request: the reader, the whole adaptation and the result record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapt/adapt.hpp"

namespace json = quorvina::core::json;
namespace adapt = quorvina::core::adapt;

// Input that is not JSON or not a valid request is uninteresting and returns early. Past that
// point a broken expectation aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto request = adapt::read_adapt_request(*v);
  if (!request) return 0;
  auto result = adapt::adapt_design(*request);
  if (result.items.size() != request->items.size() || result.fixes.size() != request->items.size() ||
      result.holds.size() != request->items.size())
    std::abort();
  // Contents may be left out altogether, but when present there must be one for each content box.
  if (!result.contents.empty() && result.contents.size() != request->contentBoxes.size()) std::abort();
  if (!json::parse(json::dump(adapt::adapt_result_json(result)))) std::abort();
  return 0;
}
