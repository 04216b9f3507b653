// Names for the cases of a parameterised test, so that `ctest -R` and `--gtest_filter` can pick one out.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...), [](const auto& info) {
//     return quorvina::testing::case_name(info.index, info.param.input);
//   });
//
// A name is the case's number, two digits at least, and a sketch of its text: letters and digits as they are,
// a blank or any other visible character a word break, and each byte outside visible ASCII written as xHH.
// The same cases give the same names in every build tree.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace quorvina::testing {

inline std::string case_name(std::size_t index, std::string_view text) {
  constexpr std::size_t kLongest = 40;  // of the sketch; the number keeps names apart
  std::string sketch;
  bool word_break = false;
  auto add_word = [&](std::string_view word) {
    if (word_break && !sketch.empty()) sketch += '_';
    word_break = false;
    sketch += word;
  };
  for (unsigned char c : text) {
    if (sketch.size() >= kLongest) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      add_word(std::string_view(reinterpret_cast<const char*>(&c), 1));
    } else if (c >= ' ' && c < 0x7F) {
      word_break = true;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "x%02X", c);
      word_break = true;
      add_word(hex);
      word_break = true;
    }
  }
  if (sketch.size() > kLongest) sketch.resize(kLongest);
  if (sketch.empty()) sketch = text.empty() ? "empty" : "punctuation";
  char number[24];
  std::snprintf(number, sizeof number, "%02zu_", index);
  return number + sketch;
}

}  // namespace quorvina::testing
