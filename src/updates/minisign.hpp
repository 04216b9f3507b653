// Minisign signatures (the signature file format of the minisign program), checked with libsodium:
// Ed25519 over the file itself (the legacy "Ed" form) or over its BLAKE2b-512 digest (the prehashed "ED"
// form), the key id against the trusted public key, and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvina::updates {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// A minisign public key: the key line ("RW..."), the whole public key file, or that file base64-encoded.
std::expected<PublicKey, std::string> read_public_key(std::string_view text);

struct Signature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over `signature` followed by the trusted comment
};

// A signature file's text, or that text base64-encoded (as release feeds carry it).
std::expected<Signature, std::string> read_signature(std::string_view text);

// The checks that need no file: the key id names `key`, and the trusted comment verifies.
std::expected<void, std::string> check_signer(const PublicKey& key, const Signature& signature);

// The file's own check. Prehashed signatures take the file's BLAKE2b-512 digest (see FileDigest), legacy
// ones the whole file.
std::expected<void, std::string> check_file(const PublicKey& key, const Signature& signature,
                                            std::string_view prehash_or_file);

// BLAKE2b-512 fed block by block.
class FileDigest {
 public:
  FileDigest();
  void update(std::string_view block);
  std::string finish();  // the 64 bytes of the digest

 private:
  alignas(64) unsigned char state_[384];
};

}  // namespace quorvina::updates
