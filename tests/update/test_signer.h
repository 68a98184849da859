// A minisign signer for tests: a fresh Ed25519 key pair made with libsodium, its
// public-key file and signature files in minisign's text form. The release key is never
// available to tests, so they sign with keys of their own.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace orvane::test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class TestSigner {
 public:
  TestSigner() {
    (void)sodium_init();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The same key id with another key: a key that claims to be this one.
  TestSigner impostor() const {
    TestSigner other;
    other.key_id_ = key_id_;
    return other;
  }

  std::string public_key_file() const {
    std::string line = "Ed" + bytes(key_id_) + bytes(public_key_);
    return "untrusted comment: minisign public key\n" + base64(line) + "\n";
  }
  std::string public_key_base64() const { return base64(public_key_file()); }

  // The signature file of `content`; `prehashed` signs its BLAKE2b-512 hash ("ED").
  std::string sign(std::string_view content, std::string_view trusted_comment, bool prehashed = true) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(content.data()),
                         content.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash, sizeof hash, secret_key_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                           content.size(), secret_key_.data());
    }
    std::string global_input = bytes(sig) + std::string(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_key_.data());
    return "untrusted comment: signature from a test key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + bytes(key_id_) + bytes(sig)) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64(bytes(global)) + "\n";
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace orvane::test
