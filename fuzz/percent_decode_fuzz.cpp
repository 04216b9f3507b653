// Fuzzes the decoder of percent-encoded header values and the UTF-8 checks behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/command.hpp"
#include "host/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvina::host;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = percent_decode(text);
  if (decoded) {
    check(is_utf8(*decoded));
    check(decoded->size() <= text.size());
    // Encoding every byte and decoding again gives the same text.
    auto again = percent_decode(encode(*decoded));
    check(again && *again == *decoded);
  } else {
    const std::string& e = decoded.error();
    check(e == "invalid digit found in string" || e.starts_with("invalid utf-8 sequence of ") ||
          e.starts_with("incomplete utf-8 byte sequence from index "));
  }
  if (text.find('%') == std::string_view::npos) check(decoded.has_value() == is_utf8(text));

  // The fault report: the prefix before it is valid, the bad sequence is 1 to 3 bytes and lies inside.
  if (auto bad = utf8_error(text)) {
    check(bad->valid_up_to < text.size());
    check(is_utf8(text.substr(0, bad->valid_up_to)));
    if (bad->error_len) {
      check(*bad->error_len >= 1 && *bad->error_len <= 3);
      check(bad->valid_up_to + *bad->error_len <= text.size());
    } else {
      check(text.size() - bad->valid_up_to <= 3);
    }
  }
  std::string lossy = utf8_lossy(text);
  check(is_utf8(lossy));
  if (is_utf8(text)) check(lossy == text);
  return 0;
}
