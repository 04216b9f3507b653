// JSON of the nesting result and of the nesting events.
#include "nest/records.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace quorvina::core::nest {
namespace {

template <class T>
void put_int(std::string& out, T v) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // always has room and `ec` needs no check. to_chars writes no terminating null, so the append
  // goes by `end`.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The JSON writer supplies the quotes and the escapes, so callers add none around an id.
void put_string(std::string& out, const std::string& s) {
  out += json::dump(nlohmann::json(s));
}

// A double as the JSON writer formats it (0 as 0.0); not finite as null.
void put_float(std::string& out, double v) {
  out += json::dump(nlohmann::json(v));
}

}  // namespace

// The match is exact and case counts: "row" gives Row, "Row" gives nullopt.
std::optional<BlockLayout> block_layout_from(std::string_view word) {
  if (word == "auto") return BlockLayout::Auto;
  if (word == "row") return BlockLayout::Row;
  if (word == "column") return BlockLayout::Column;
  return std::nullopt;
}

// Auto and any value outside the enum share the default, so a word always comes back. The views
// point at literals and never dangle.
std::string_view block_layout_name(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::Row:
      return "row";
    case BlockLayout::Column:
      return "column";
    default:
      return "auto";
  }
}

// Appends without clearing `out`, which lets nest_preview_payload embed the object in the middle
// of its own text.
void write_nest_result(const NestResult& result, std::string& out) {
  out += "{\"placements\":[";
  bool first = true;
  for (const Placement& p : result.placements) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    put_string(out, p.id);
    out += ",\"x\":";
    put_int(out, p.x);
    out += ",\"y\":";
    put_int(out, p.y);
    out += ",\"rotation\":";
    put_int(out, p.rotation);
    out += ",\"tilt\":";
    put_float(out, p.tilt);
    out += ",\"w\":";
    put_int(out, p.w);
    out += ",\"h\":";
    put_int(out, p.h);
    out += ",\"sheet\":";
    put_int(out, p.sheet);
    out += '}';
  }
  out += "],\"unplaced\":[";
  // The flag serves all three lists and must be set again before each, or the list would open with
  // a comma.
  first = true;
  for (const std::string& id : result.unplaced) {
    if (!first) out += ',';
    first = false;
    put_string(out, id);
  }
  out += "],\"lengthCells\":";
  put_int(out, result.lengthCells);
  out += ",\"sheets\":[";
  first = true;
  for (std::uint64_t s : result.sheets) {
    if (!first) out += ',';
    first = false;
    put_int(out, s);
  }
  out += "],\"passes\":";
  put_int(out, result.passes);
  out += '}';
}

std::string nest_result_json(const NestResult& result) {
  std::string out;
  // Only a starting size: an empty result takes 70 characters, and the string grows for longer
  // ones.
  out.reserve(128);
  write_nest_result(result, out);
  return out;
}

std::string nest_progress_payload(std::uint32_t job, std::uint32_t passes) {
  std::string out = "{\"job\":";
  put_int(out, job);
  out += ",\"passes\":";
  put_int(out, passes);
  out += '}';
  return out;
}

std::string nest_preview_payload(std::uint32_t job, const NestResult& result) {
  std::string out = "{\"job\":";
  put_int(out, job);
  out += ",\"result\":";
  write_nest_result(result, out);
  out += '}';
  return out;
}

}  // namespace quorvina::core::nest
