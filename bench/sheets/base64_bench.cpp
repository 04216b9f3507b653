// decode_base64 of a 5 MiB picture beside OpenSSL's EVP_DecodeBlock on the same text, in the same run,
// alternating: median time of each, throughput and the ratio. Also ours on the same text broken into
// lines of 76 characters (MIME), which EVP_DecodeBlock does not read.
// Usage: base64_bench [--mib N] [--runs R]        (default 5 MiB, 41 runs)
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/tech_sheet.hpp"
#include "support/measure.hpp"

using quorvina::testing::median;
using quorvina::testing::seconds;

int main(int argc, char** argv) {
  std::size_t mib = 5;
  int runs = 41;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  // A picture of random bytes behind the JPEG marker (compressed data looks random).
  std::string picture(mib << 20, '\0');
  std::mt19937_64 rng(5);
  for (std::size_t i = 0; i < picture.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(picture.data() + i, &v, std::min<std::size_t>(8, picture.size() - i));
  }
  picture[0] = '\xFF';
  picture[1] = '\xD8';
  std::string text(4 * ((picture.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(picture.data()),
                                static_cast<int>(picture.size()));
  text.resize(static_cast<std::size_t>(written));
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += 76) lines.append(text, i, 76).append("\r\n");

  // Correctness first: both give the picture (EVP_DecodeBlock keeps the padding's zero bytes).
  std::string evp_out(text.size() / 4 * 3, '\0');
  auto evp = [&] {
    return EVP_DecodeBlock(reinterpret_cast<unsigned char*>(evp_out.data()),
                           reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size()));
  };
  int evp_len = evp();
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  auto ours = quorvina::backend::decode_base64(text);
  auto ours_lines = quorvina::backend::decode_base64(lines);
  if (!ours || *ours != picture || !ours_lines || *ours_lines != picture || evp_len < 0 ||
      evp_out.compare(0, static_cast<std::size_t>(evp_len) - pad, picture) != 0) {
    std::fprintf(stderr, "decoders disagree\n");
    return 1;
  }

  std::vector<double> t_ours, t_evp, t_evp_kept, t_lines;
  for (int r = 0; r < runs; ++r) {
    t_ours.push_back(seconds([&] {
      auto out = quorvina::backend::decode_base64(text);
      if (!out) std::abort();
    }));
    t_evp.push_back(seconds([&] {
      // The same work as ours: a fresh output buffer for each picture.
      std::string out(text.size() / 4 * 3, '\0');
      if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) < 0)
        std::abort();
    }));
    t_evp_kept.push_back(seconds([&] {
      if (evp() < 0) std::abort();
    }));
    t_lines.push_back(seconds([&] {
      auto out = quorvina::backend::decode_base64(lines);
      if (!out) std::abort();
    }));
  }
  double a = median(t_ours), b = median(t_evp), b2 = median(t_evp_kept), c = median(t_lines);
  auto mbps = [&](double s) { return static_cast<double>(text.size()) / s / 1e6; };
  std::printf("base64 text of a %zu MiB picture: %zu bytes, %d runs each (median)\n", mib, text.size(), runs);
  std::printf("  %-34s %8.3f ms  %7.0f MB/s of text\n", "decode_base64", a * 1e3, mbps(a));
  std::printf("  %-34s %8.3f ms  %7.0f MB/s of text\n", "EVP_DecodeBlock (OpenSSL)", b * 1e3, mbps(b));
  std::printf("  %-34s %8.3f ms  %7.0f MB/s of text\n", "EVP_DecodeBlock, buffer made once", b2 * 1e3,
              mbps(b2));
  std::printf("  %-34s %8.3f ms  %7.0f MB/s of text\n", "decode_base64, lines of 76 + CRLF", c * 1e3,
              mbps(c));
  std::printf("  ratio decode_base64 / EVP_DecodeBlock time: %.2f (buffer made once: %.2f)\n", a / b, a / b2);
  return 0;
}
