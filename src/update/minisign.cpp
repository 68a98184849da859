/*
 * Reads minisign key and signature files and checks content against them with libsodium. The
 * parsers split the text into lines, decode the Base64 ones and cut them into fixed-size fields.
 * verify for bytes in memory and verify_file for a file then go the same way: compare the key ids,
 * check the signature over the content or its hash, and check the global signature over the
 * trusted comment. Parsing proves nothing, so the comment may be relied on only after one of these
 * two has succeeded.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "update/refusal.h"

namespace orvane::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix, because the global signature covers the comment
// without it.
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init gives 0 the first time, 1 when it was already done and -1 on failure. The static
// keeps the first outcome, so a failure is not retried.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of `text` without their line ends ("\n" or "\r\n"); a last empty line is
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\n\nb\n" gives "a", "" and "b": empty lines in between are kept and count towards the
  // parsers' line totals. The views point into `text`, which has to outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes without a test, so callers have to check the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// The signed bytes are the 64 of the content signature followed by the comment. This ties the
// comment to that one signature: it cannot be moved to another package's file.
std::expected<void, std::string> check_global(const PublicKey& key, const Signature& s) {
  std::string signed_text(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  signed_text += s.trusted_comment;
  if (crypto_sign_verify_detached(s.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key.data()) != 0) {
    return std::unexpected(refused("the trusted comment's signature does not verify"));
  }
  return {};
}

// Runs first in both verify functions, so libsodium is ready before any hashing, and a wrong key
// is named as such instead of as a failed signature.
std::expected<void, std::string> check_key(const PublicKey& key, const Signature& s) {
  if (!sodium_ready()) return std::unexpected("libsodium could not start");
  if (key.key_id != s.key_id) return std::unexpected(refused("the package was signed with another key"));
  return {};
}

// `message` is what was actually signed: the content itself, or its hash when the signature is
// prehashed.
std::expected<void, std::string> check_message(const PublicKey& key, const Signature& s,
                                               const unsigned char* message, std::size_t size) {
  if (crypto_sign_verify_detached(s.signature.data(), message, size, key.key.data()) != 0) {
    return std::unexpected(refused("the package's signature does not verify"));
  }
  return check_global(key, s);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("libsodium could not start");
  // Four characters give three bytes, and the extra 3 cover an incomplete last group: 7 characters
  // reserve 6 bytes. The string is cut to the true size afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success.
  // Comparing the end with the text's end refuses such leftovers, for example the line break in
  // "QUJD\n".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("not Base64");
  }
  out.resize(size);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("public key: not a minisign public-key file");
  }
  auto bytes = decode_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) {
    return std::unexpected("public key: not an Ed25519 minisign key");
  }
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// Two layers of Base64: the outer one wraps the whole key file, and the second line of that file
// is Base64 again.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
  auto file = decode_base64(text);
  if (!file) return std::unexpected("public key: not Base64");
  return parse_public_key_file(*file);
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("signature: not a minisign signature file");
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
  // signature stands alone with 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected("signature: malformed signature lines");
  }
  Signature s;
  // The case of the second letter decides what was signed: "ED" the hash of the content, "Ed" the
  // content itself.
  if (sig->starts_with("ED")) {
    s.prehashed = true;
  } else if (sig->starts_with("Ed")) {
    s.prehashed = false;
  } else {
    return std::unexpected("signature: unknown algorithm");
  }
  copy_into(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(s.signature, std::string_view(*sig).substr(10, 64));
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(s.global_signature, *global);
  return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& s, std::string_view content) {
  if (auto ok = check_key(key, s); !ok) return ok;
  if (!s.prehashed) {
    return check_message(key, s, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }
  // The hash length is part of what was signed, so it has to be the same here and in verify_file.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                     nullptr, 0);
  return check_message(key, s, hash, sizeof hash);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& s,
                                             const std::filesystem::path& file) {
  if (auto ok = check_key(key, s); !ok) return ok;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read the downloaded package");
  if (!s.prehashed) {
    // The signature check takes its message in one piece, so without prehashing the whole file has
    // to be in memory.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read the downloaded package");
    return check_message(key, s, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. They are hashed here before the loop tests the stream.
    if (in.gcount() > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
  }
  // Reaching the end also sets the fail bit, so only bad() shows a real read error. Without this
  // test a half-read file would be reported as a bad signature.
  if (in.bad()) return std::unexpected("cannot read the downloaded package");
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_message(key, s, hash, sizeof hash);
}

}  // namespace orvane::update
