// Signatures in the minisign format (Ed25519, checked with libsodium).
//
// A public-key file is an "untrusted comment:" line and a Base64 line of 42 bytes: the
// algorithm "Ed", an 8-byte key id and the 32-byte key. A signature file is an
// "untrusted comment:" line, a Base64 line of 74 bytes (algorithm, key id, 64-byte
// signature), a "trusted comment:" line and a Base64 line of the 64-byte signature over
// the first signature followed by the trusted comment. Algorithm "ED" signs the
// BLAKE2b-512 hash of the file, "Ed" the file itself.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the file's BLAKE2b-512 hash
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 (with padding) to bytes; none when the text is not Base64.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The key from the text of a public-key file.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The key from the Base64 form of a public-key file (the build's setting).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// The signature from the text of a signature file.
std::expected<Signature, std::string> parse_signature_file(std::string_view text);

// Checks that `signature` was made by `key` over `content` (through its BLAKE2b-512 hash
// in the prehashed form) and that the trusted comment is signed with it.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view content);

// The same over a file, read in pieces for the prehashed form.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);

}  // namespace orvane::update
