/*
 * Reads minisign public keys and signatures from text and verifies them with libsodium, reporting
 * failures as error texts. read_public_key and read_signature check the format and fill fixed-size
 * structs; check_signer then ties the signature and its trusted comment to the key, and check_file
 * ties the signature to the file. Both checks are needed, since neither covers the other's data.
 * For a prehashed signature check_file must get the digest from a FileDigest, fed in blocks and
 * finished once; otherwise it gets the file's bytes.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvina::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static keeps the
// result, so a failure lasts for the process.
bool start() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Room for three bytes per four characters plus a partial group: 56 characters reserve 45 bytes
  // and decode to 42, and resize cuts to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  // No characters are ignored and no end pointer is passed, so a line break inside or text left
  // over fails the whole decoding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

// A final line break adds no empty line, but blank lines in between are kept and make the callers'
// line counts fail.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
  // Written as minisign writes it: the little-endian number in capital hexadecimal.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Runs from the last byte to the first: 01 followed by seven 00 bytes prints as
  // 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 15];
  }
  return out;
}

std::expected<PublicKey, std::string> key_from_line(std::string_view line) {
  auto bytes = from_base64(trim(line));
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
    return std::unexpected(std::string("not a minisign public key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> key_from_file(std::string_view text) {
  auto all = lines(trim(text));
  if (all.size() != 2 || !all[0].starts_with(kUntrusted))
    return std::unexpected(std::string("not a minisign public key"));
  return key_from_line(all[1]);
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  if (!start()) return std::unexpected(std::string("the signature library could not start"));
  text = trim(text);
  if (text.starts_with(kUntrusted)) return key_from_file(text);
  // A bare key line is tried before a base64-wrapped key file. The wrapped file is base64 too, but
  // decodes to text beginning with "untrusted", not "Ed", so it falls through to the next step.
  if (auto key = key_from_line(text)) return key;
  auto decoded = from_base64(text);
  if (decoded && trim(*decoded).starts_with(kUntrusted)) return key_from_file(*decoded);
  return std::unexpected(std::string("not a minisign public key"));
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  if (!start()) return std::unexpected(std::string("the signature library could not start"));
  // Declared out here because `text` may view it until the end of the function.
  std::string decoded;
  text = trim(text);
  if (!text.starts_with(kUntrusted)) {
    auto d = from_base64(text);
    if (!d) return std::unexpected(std::string("the signature is neither a minisign signature nor base64"));
    decoded = std::move(*d);
    text = decoded;
  }
  auto all = lines(trim(text));
  if (all.size() != 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is not in the minisign format"));
  auto sig = from_base64(trim(all[1]));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. "Ed" signs the file itself,
  // "ED" its digest.
  if (!sig || sig->size() != 74 || !(sig->starts_with("Ed") || sig->starts_with("ED")))
    return std::unexpected(std::string("the signature line is not an Ed25519 minisign signature"));
  auto global = from_base64(trim(all[3]));
  if (!global || global->size() != 64)
    return std::unexpected(std::string("the global signature is not an Ed25519 signature"));
  Signature s;
  s.prehashed = (*sig)[1] == 'D';
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Kept untrimmed, since check_signer verifies these exact bytes.
  s.trusted_comment = std::string(all[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::expected<void, std::string> check_signer(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id)
    return std::unexpected("the update is signed by another key (key id " + hex_id(signature.key_id) +
                           ", the trusted key is " + hex_id(key.key_id) + ")");
  // The global signature covers the 64 raw signature bytes followed by the comment, so a comment
  // cannot be moved to another signature.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()), 64);
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment of the update's signature does not verify"));
  return {};
}

std::expected<void, std::string> check_file(const PublicKey& key, const Signature& signature,
                                            std::string_view prehash_or_file) {
  if (crypto_sign_verify_detached(signature.signature.data(),
                                  reinterpret_cast<const unsigned char*>(prehash_or_file.data()),
                                  prehash_or_file.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the update's signature does not match the downloaded file"));
  return {};
}

FileDigest::FileDigest() {
  static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
  start();
  // Null with length 0 means no key; the output length set here must be the one finish asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void FileDigest::update(std::string_view block) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(block.data()), block.size());
}

std::string FileDigest::finish() {
  std::string out(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_),
                           reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

}  // namespace quorvina::updates
