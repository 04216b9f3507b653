// SHA-256 of a byte string as lower-case hex, for tests that check what a stand-in received or served.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace quorvina::testing {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace quorvina::testing
