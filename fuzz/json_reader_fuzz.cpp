// Fuzzes the strict JSON reader and a record read over its tree, as a command reads its arguments, and checks
// it against nlohmann::json reading the same text. Run it with fuzz/json_reader.sh (long inputs, deep seeds).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/command.hpp"
#include "json/json.hpp"

namespace json = quorvina::core::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// How deep arrays and objects nest in a tree (a walk with a stack of its own).
std::size_t depth(const json::Value& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (v->is_array() || v->is_object()) deepest = std::max(deepest, d + 1);
    for (const auto& e : v->items()) stack.emplace_back(&e, d + 1);
    for (const auto& m : v->members()) stack.emplace_back(&m.second, d + 1);
  }
  return deepest;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> heads) {
  for (auto h : heads)
    if (text.starts_with(h)) return true;
  return false;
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
  // Whatever nlohmann refuses is refused; what it accepts is read, unless a key repeats, the nesting goes
  // deeper than the bound, or the text has a byte-order mark or a NUL byte (which nlohmann passes over).
  const bool theirs = nlohmann::json::accept(text);
  if (!parsed) {
    check(!parsed.error().empty());
    if (theirs)
      check(starts_with_any(parsed.error(),
                            {"duplicate field `", "recursion limit exceeded at line ",
                             "trailing characters at line ", "expected value at line 1 column 1"}));
    return 0;
  }
  check(theirs);
  const json::Value& v = *parsed;
  check(depth(v) <= json::kMaxDepth);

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
