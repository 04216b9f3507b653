// Fuzzes the strict JSON reader and a record read over its tree, as a command reads its arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command.hpp"
#include "json/json.hpp"

namespace json = quorvina::core::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A record with a field of each kind that the readers know.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  std::uint8_t small = 0;
  double scale = 1.0;
  bool flag = false;
  std::optional<std::string> label;
  std::vector<std::vector<double>> points;
};

json::Result<Sample> read_sample(const json::Value& v) {
  QV_TRY(o, json::Object::of(v, "Sample"));
  Sample s;
  QV_TRY(name, o.req<std::string>("name"));
  QV_TRY(count, o.req<std::uint32_t>("count"));
  QV_TRY(offset, o.opt<std::int64_t>("offset", 0));
  QV_TRY(small, o.opt<std::uint8_t>("small", 0));
  QV_TRY(scale, o.opt<double>("scale", 1.0));
  QV_TRY(flag, o.opt<bool>("flag", false));
  QV_TRY(label, o.opt<std::optional<std::string>>("label", std::nullopt));
  QV_TRY(points, o.opt<std::vector<std::vector<double>>>("points", {}));
  s.name = std::move(name);
  s.count = count;
  s.offset = offset;
  s.small = small;
  s.scale = scale;
  s.flag = flag;
  s.label = std::move(label);
  s.points = std::move(points);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed) {
    check(!parsed.error().empty());
    return 0;
  }
  const json::Value& v = *parsed;

  // The tree written out reads back to the same tree.
  nlohmann::json tree = json::to_nlohmann(v);
  std::string dumped = json::dump(tree);
  auto reparsed = json::parse(dumped);
  if (reparsed) check(json::dump(json::to_nlohmann(*reparsed)) == dumped);

  auto sample = read_sample(v);
  if (sample) {
    check(v.is_object());
    if (sample->label) check(v.find("label") && v.find("label")->is_string());
  } else {
    check(!sample.error().empty());
  }

  // The same object as the arguments of a call.
  quorvina::host::Call call;
  call.name = "fuzz_command";
  call.is_json = true;
  call.args = v;
  auto arg = quorvina::host::arg_with(call, "request", read_sample);
  if (!arg) check(arg.error().starts_with("invalid args `request` for command `fuzz_command`: "));
  (void)quorvina::host::arg<std::vector<std::uint32_t>>(call, "items");
  (void)quorvina::host::arg<std::optional<std::int32_t>>(call, "job");
  return 0;
}
