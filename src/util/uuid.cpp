/*
 * Builds version 4 UUIDs from random bytes and version 5 UUIDs from a SHA-1 digest of namespace
 * and name, then formats both the same way. The sync id is a version 5 UUID over a joined text, so
 * equal inputs give equal ids, and a change to that text's layout or to the namespace would break
 * the match with ids made before.
 */
#include "util/uuid.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "util/random.h"

namespace orvane::util {
namespace {

// Sets the version nibble (high four bits of byte 6) and the RFC 4122 variant (10xx in
// the high bits of byte 8).
void set_version(UuidBytes& b, std::uint8_t version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these byte indexes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string uuid_v4() {
  UuidBytes b;
  fill_random(b);
  set_version(b, 4);
  return format_uuid(b);
}

std::string uuid_v5(const UuidBytes& namespace_bytes, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, namespace_bytes.data(), namespace_bytes.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  // EVP_MD_CTX_free accepts null, so this also covers a context that could not be allocated.
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) {
    // Only an allocation failure inside libcrypto gets here.
    std::fprintf(stderr, "SHA-1 digest failed\n");
    std::abort();
  }
  UuidBytes b;
  // SHA-1 yields 20 bytes, of which the UUID takes the first 16.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
  set_version(b, 5);
  return format_uuid(b);
}

std::string transcript_chunk_sync_id(std::string_view meeting_id, std::int64_t start_ms,
                                     std::int64_t end_ms, std::string_view speaker) {
  std::string name;
  name.reserve(meeting_id.size() + speaker.size() + 44);
  name.append(meeting_id);
  name.push_back('|');
  name.append(std::to_string(start_ms));
  // The separator keeps the two times apart: without it, 1 and 23 would read the same as 12 and 3.
  name.push_back('|');
  name.append(std::to_string(end_ms));
  name.push_back('|');
  name.append(speaker);
  return uuid_v5(kTranscriptChunkNamespace, name);
}

}  // namespace orvane::util
