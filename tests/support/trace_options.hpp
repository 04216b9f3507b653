// Tracing settings at the edges of what the page can send, and a small picture to trace with them.
// Header-only, so that the command's unit tests and the integration tests share them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvina::testing {

// One `x-options` text (the seven-value array form) per row: each field alone at each edge of its type
// or next to its usual range, then every field at its lowest, at its highest, and at the values that
// make the most work. JSON has no NaN or infinity (the reader refuses 1e400), so the largest finite
// doubles stand for them. Each row is given in two-tone and in colour mode.
inline std::vector<std::string> extreme_trace_options() {
  const std::string kIntMin = "-2147483648", kIntMax = "2147483647";
  const std::string kSizeMax = "18446744073709551615";
  const std::string kHuge = "1.7976931348623157e308", kMinusHuge = "-1.7976931348623157e308";
  const std::array<std::string, 7> usual = {"", "6", "16", "4", "60", "4.0", "45"};
  const std::vector<std::vector<std::string>> edges = {
      {},
      {kIntMin, "-1", "0", "9", kIntMax},
      {kIntMin, "-1", "0", kIntMax},
      {"0", "4294967296", kSizeMax},
      {kIntMin, "-1", "0", "181", kIntMax},
      {kMinusHuge, "-4", "-0.0", "0", "5e-324", kHuge},
      {kIntMin, "-1", "0", "181", kIntMax},
  };
  std::vector<std::array<std::string, 7>> rows;
  for (std::size_t field = 1; field < edges.size(); ++field)
    for (const auto& value : edges[field]) {
      auto row = usual;
      row[field] = value;
      rows.push_back(row);
    }
  rows.push_back({"", kIntMin, kIntMin, "0", kIntMin, kMinusHuge, kIntMin});
  rows.push_back({"", kIntMax, kIntMax, kSizeMax, kIntMax, kHuge, kIntMax});
  // Every colour its own part, every part a layer, no speckle dropped, no corner, every segment split,
  // a splice at every point.
  rows.push_back({"", kIntMax, kIntMin, "0", kIntMax, kMinusHuge, kIntMin});
  std::vector<std::string> out;
  for (const char* binary : {"true", "false"})
    for (auto row : rows) {
      row[0] = binary;
      std::string text = "[";
      for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + row[i];
      out.push_back(text + "]");
    }
  return out;
}

// A 32 x 24 picture with what tracing meets: a shape with a hole, pixels touching only at a corner, a
// one-pixel speck, a thin stroke, a stepped gradient and a transparent corner wide enough to be keyed
// (RGBA, rows from the top).
struct TracePicture {
  static constexpr int kWidth = 32, kHeight = 24;
  std::string rgba;
  TracePicture() : rgba(std::size_t(kWidth) * kHeight * 4, '\xff') {
    auto set = [&](int x, int y, std::array<int, 4> c) {
      for (int k = 0; k < 4; ++k) rgba[(std::size_t(y) * kWidth + x) * 4 + k] = static_cast<char>(c[k]);
    };
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) set(x, y, {200 + 6 * (x / 4), 230 - 6 * (y / 4), 190, 255});
    for (int y = 3; y < 15; ++y)
      for (int x = 3; x < 15; ++x)
        if (x < 7 || x >= 11 || y < 7 || y >= 11) set(x, y, {180, 20, 30, 255});
    set(18, 3, {0, 0, 0, 255});
    set(19, 4, {0, 0, 0, 255});
    set(23, 6, {10, 90, 200, 255});
    for (int y = 2; y < 22; ++y) set(27, y, {20, 20, 20, 255});
    for (int y = 18; y < kHeight; ++y)
      for (int x = 0; x < 16; ++x) set(x, y, {0, 0, 0, 0});
  }
};

// Whether a line of the answer is a path element of the fixed form: d from "M0 0" to "Z" in path syntax
// (numbers with at most 2 decimals), fill "#" and six upper-case hexadecimal digits, and a translate
// offset. Read by hand: a regular expression recurses on long path data.
inline bool is_path_element(std::string_view line) {
  auto take = [&](std::string_view part) {
    if (!line.starts_with(part)) return false;
    line.remove_prefix(part.size());
    return true;
  };
  auto number = [&](std::string_view& s) {
    std::size_t i = s.starts_with('-') ? 1 : 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0) return false;
    if (i < s.size() && s[i] == '.') {
      std::size_t decimals = 0;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++decimals;
      if (decimals == 0 || decimals > 2 || s[i - 1] == '0') return false;
    }
    s.remove_prefix(i);
    return true;
  };
  if (!take("<path d=\"M0 0")) return false;
  const std::size_t end = line.find('"');
  if (end == std::string_view::npos || end == 0 || line[end - 1] != 'Z') return false;
  std::string_view d = line.substr(0, end);
  while (!d.empty()) {
    if (d.front() == ' ' || d.front() == 'M' || d.front() == 'C' || d.front() == 'L' || d.front() == 'Z')
      d.remove_prefix(1);
    else if (!number(d))
      return false;
  }
  line.remove_prefix(end);
  if (!take("\" fill=\"#")) return false;
  for (int i = 0; i < 6; ++i)
    if (line.empty() || !((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'A' && line[0] <= 'F')) ||
        !take(line.substr(0, 1)))
      return false;
  if (!take("\" transform=\"translate(")) return false;
  std::string_view rest = line;
  if (!number(rest) || !rest.starts_with(',')) return false;
  rest.remove_prefix(1);
  if (!number(rest)) return false;
  return rest == ")\"/>";
}

}  // namespace quorvina::testing
