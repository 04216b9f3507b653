/*
 * Checks and decodes UTF-8 one character at a time. check_char holds the rules for multi-byte
 * characters, and both utf8_error and scalar_at rely on it, so checking and decoding agree on what
 * is valid. utf8_lossy calls utf8_error again on what remains after each fault, and
 * trim_white_space walks in from both ends with scalar_at. No state is kept between calls, and a
 * trimmed view points into the caller's text.
 */
#include "host/utf8.hpp"

#include <cstdint>

namespace quorvina::host {
namespace {

bool continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Checks one character starting at `i` (a byte >= 0x80). Returns its length, or sets `error_len`
// (0 meaning the text ended inside the character).
std::size_t check_char(std::string_view s, std::size_t i, std::optional<std::size_t>& error_len,
                       bool& failed) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // miss the range tests below.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = at(i);
  // A separate flag is needed because an empty error_len is itself a result, meaning that the text
  // ended too early.
  auto fail = [&](std::optional<std::size_t> len) {
    failed = true;
    error_len = len;
    return std::size_t{0};
  };
  std::size_t width = 0;
  // C0 and C1 could only begin overlong forms of ASCII, F5 and above would pass U+10FFFF, and 80
  // to BF cannot begin a character; all of these fail with length 1.
  if (first >= 0xC2 && first <= 0xDF)
    width = 2;
  else if (first >= 0xE0 && first <= 0xEF)
    width = 3;
  else if (first >= 0xF0 && first <= 0xF4)
    width = 4;
  else
    return fail(std::size_t{1});

  if (i + 1 >= s.size()) return fail(std::nullopt);
  const unsigned char second = at(i + 1);
  bool second_ok = false;
  switch (width) {
    case 2:
      second_ok = continuation(second);
      break;
    case 3:
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate (U+D800 to U+DFFF).
      if (first == 0xE0)
        second_ok = second >= 0xA0 && second <= 0xBF;
      else if (first == 0xED)
        second_ok = second >= 0x80 && second <= 0x9F;
      else
        second_ok = continuation(second);
      break;
    default:
      // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
      // U+10FFFF.
      if (first == 0xF0)
        second_ok = second >= 0x90 && second <= 0xBF;
      else if (first == 0xF4)
        second_ok = second >= 0x80 && second <= 0x8F;
      else
        second_ok = continuation(second);
      break;
  }
  // Only the first byte is counted as bad, so the second is examined again as a possible start: in
  // C3 28 the 28 survives as "(".
  if (!second_ok) return fail(std::size_t{1});
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) return fail(std::nullopt);
    // The k bytes before this one were good and form the bad sequence: E2 82 41 fails with length
    // 2 and the 41 is read next.
    if (!continuation(at(i + k))) return fail(k);
  }
  return width;
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::optional<std::size_t> error_len;
    bool failed = false;
    std::size_t width = check_char(text, i, error_len, failed);
    if (failed) return Utf8Error{i, error_len};
    i += width;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // For "a", FF, "b" the fault is at 1 with length 1: "a" and U+FFFD are appended and "b" is
    // left for the next round. A given error_len is at least 1, so each round shortens the text.
    auto error = utf8_error(text);
    if (!error) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!error->error_len) break;  // an unfinished last character
    text.remove_prefix(error->valid_up_to + *error->error_len);
  }
  return out;
}

// Needs i < text.size(), as the first byte is read without a check.
Scalar scalar_at(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  const char32_t first = at(0);
  if (first < 0x80) return {first, 1};
  std::optional<std::size_t> error_len;
  bool failed = false;
  std::size_t width = check_char(text, i, error_len, failed);
  // The length is 1 even when the bad sequence is longer, so E2 82 at the end of a text reads as
  // two U+FFFD here but becomes one in utf8_lossy.
  if (failed) return {U'\uFFFD', 1};
  switch (width) {
    case 2:
      return {(first & 0x1F) << 6 | (at(1) & 0x3F), 2};
    case 3:
      // E2 82 AC gives 2 << 12 | 2 << 6 | 2C, which is U+20AC.
      return {(first & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
    default:
      return {(first & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F), 4};
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    Scalar c = scalar_at(s, 0);
    if (!is_white_space(c.value)) break;
    s.remove_prefix(c.length);
  }
  while (!s.empty()) {
    // The last character begins at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
    Scalar c = scalar_at(s, start);
    // The character found must end exactly at the end of the text. For a space followed by a stray
    // 80, the search steps back to the space, whose length 1 does not reach the end, so trimming
    // stops.
    if (start + c.length != s.size() || !is_white_space(c.value)) break;
    s.remove_suffix(c.length);
  }
  return s;
}

}  // namespace quorvina::host
