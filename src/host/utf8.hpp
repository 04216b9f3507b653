// UTF-8 checks shared by the command layer: where a byte string stops being UTF-8, the standard wording of
// that fault, and the lossy conversion that replaces bad bytes with U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvina::host {

// The first fault of a byte string: the length of the valid prefix, and the length of the bad sequence
// (none when the text ends in the middle of a character).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// None when the whole text is valid UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view text);
inline bool is_utf8(std::string_view text) {
  return !utf8_error(text);
}

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

// The text with each bad sequence (and an unfinished last character) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// One character of a text: its code point and its length in bytes. A byte that does not begin a valid
// UTF-8 sequence reads as U+FFFD of length 1, so any byte string can be walked.
struct Scalar {
  char32_t value = 0;
  std::size_t length = 1;
};
Scalar scalar_at(std::string_view text, std::size_t i);

// Unicode White_Space (tab to carriage return, space, U+0085, no-break spaces, the typographic spaces,
// the line and paragraph separators, the ideographic space).
bool is_white_space(char32_t c);

// The text without white space at either end; bytes that are not UTF-8 count as other characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorvina::host
