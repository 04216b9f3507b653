// Fuzzes the base64 reader of uploaded pictures against a plain reference reading of the same rule, and
// checks that encoding the bytes it gives reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/tech_sheet.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The rule written out the slow way: drop white space and "=", map, then groups of four.
std::optional<std::string> reference(std::string_view text) {
  std::string values;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
    if (!at) return std::nullopt;
    values += static_cast<char>(at - kAlphabet);
  }
  std::string out;
  for (std::size_t i = 0; i < values.size(); i += 4) {
    std::size_t k = std::min<std::size_t>(4, values.size() - i);
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < 4; ++j)
      acc = acc << 6 | (j < k ? static_cast<std::uint8_t>(values[i + j]) : 0);
    for (std::size_t j = 0; j + 1 < k; ++j) out += static_cast<char>(acc >> (16 - 8 * j));
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t k = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < k ? static_cast<unsigned char>(bytes[i + j]) : 0);
    for (std::size_t j = 0; j < 4; ++j) out += j <= k ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvina::backend::decode_base64;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = decode_base64(text);
  auto want = reference(text);
  check(got == want);
  if (got) {
    check(got->size() <= size / 4 * 3 + 2);
    check(decode_base64(encode(*got)) == got);
  }
  return 0;
}
