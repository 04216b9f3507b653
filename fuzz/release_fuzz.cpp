// Fuzzes the updater's readers of what a release server sends: the release feed, the minisign signature
// it carries, the public key and the version comparison. The first byte picks the reader:
//   0: a feed, read against the running version 1.0.38;
//   1: a signature, then checked against the fixed key below over the bytes "quorvina 1.0.39\n";
//   2: a public key;
//   3: up to three versions, one a line: precedence must be a total order over what reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updates/minisign.hpp"
#include "updates/semver.hpp"
#include "updates/updates.hpp"

namespace {

namespace up = quorvina::updates;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKey = "RWREqHzg1WLYzKTMStKfjxdyXomsX16xT7Ye+DNuZWGWpVd1xaV+S2Pt";
constexpr std::string_view kSigned = "quorvina 1.0.39\n";

int sign(int c) {
  return (c > 0) - (c < 0);
}

void check_signature(std::string_view text) {
  static const up::PublicKey key = *up::read_public_key(kKey);
  auto s = up::read_signature(text);
  if (!s) {
    check(!s.error().empty());
    return;
  }
  auto signer = up::check_signer(key, *s);
  if (!signer) check(!signer.error().empty());
  std::string message(kSigned);
  if (s->prehashed) {
    up::FileDigest digest;
    digest.update(kSigned);
    message = digest.finish();
    check(message.size() == 64);
  }
  auto file = up::check_file(key, *s, message);
  if (!file) check(!file.error().empty());
}

void check_versions(std::string_view text) {
  std::vector<up::Version> read;
  for (int i = 0; i < 3; ++i) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (auto v = up::read_version(line)) {
      check(up::compare(*v, *v) == 0);
      read.push_back(std::move(*v));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (const auto& a : read)
    for (const auto& b : read) check(sign(up::compare(a, b)) == -sign(up::compare(b, a)));
  if (read.size() == 3) {
    const auto &a = read[0], &b = read[1], &c = read[2];
    if (up::compare(a, b) <= 0 && up::compare(b, c) <= 0) check(up::compare(a, c) <= 0);
    if (up::compare(a, b) == 0) check(sign(up::compare(a, c)) == sign(up::compare(b, c)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto found = up::read_feed(in, "1.0.38");
      if (!found) {
        check(!found.error().empty());
      } else if (*found) {
        const auto& r = **found;
        auto offered = up::read_version(r.version);
        check(offered && up::compare(*offered, *up::read_version("1.0.38")) > 0);
        check(!r.url.empty() && !r.signature.empty());
        check_signature(r.signature);
      }
      break;
    }
    case 1:
      check_signature(in);
      break;
    case 2: {
      auto key = up::read_public_key(in);
      if (!key) check(!key.error().empty());
      break;
    }
    case 3:
      check_versions(in);
      break;
  }
  return 0;
}
