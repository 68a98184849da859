/*
 * Checks SHA-256 digests against known values, the hex writer, and the digest combined with
 * base64url as PKCE uses it.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/base64url.h"

namespace orvane::util {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string abc = "abc";
  const std::vector<std::uint8_t> abc_bytes(abc.begin(), abc.end());
  EXPECT_EQ(sha256_hex(abc_bytes), sha256_hex(abc));
  // This input is 56 bytes long: with the 0x80 marker and the 8-byte length it needs 65 bytes, so
  // padding spills into a second 64-byte block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, LowerHex) {
  // 0x00 and 0x0f show that each byte gives two digits, leading zero included.
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0x0f, 0xf0};
  EXPECT_EQ(lower_hex(bytes), "00ab0ff0");
  EXPECT_EQ(lower_hex({}), "");
}

TEST(Sha256, PkceChallengeOfTheOAuthExample) {
  // S256 example of the PKCE standard: 32 random octets, their verifier, its challenge.
  const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,
                                            79,  250, 96,  125, 216, 173, 187, 186,
                                            22,  212, 37,  77,  105, 214, 191, 240,
                                            91,  88,  5,   88,  83,  132, 141, 121};
  EXPECT_EQ(base64url_encode(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The hash covers the verifier's 43 characters, not the 32 octets behind them, and the raw
  // digest is encoded rather than its hex form.
  EXPECT_EQ(base64url_encode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace orvane::util
