/*
 * Checks UUID formatting, random version 4 ids, and name-based version 5 ids, including the
 * transcript chunk id built on the latter. The fixed expected ids matter because a version 5 id
 * must come out the same for the same input.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvane::util {
namespace {

// The DNS namespace from the UUID standard, used here as a known input.
constexpr UuidBytes kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(Uuid, FormatIsCanonicalLowerCase) {
  EXPECT_EQ(format_uuid(kDnsNamespace), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(format_uuid(kTranscriptChunkNamespace), "8f6e6f1a-8f0a-4f0e-9a3b-9d6e6a2c9b41");
}

TEST(Uuid, V4HasVersionVariantAndIsUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // Index 19 is the first digit of the fourth group (8+1+4+1+4+1), whose top two bits are fixed,
    // leaving 8, 9, a or b.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The random bits around the fixed ones do vary: all four variant digits occur.
  EXPECT_EQ(variants.size(), 4u);
}

TEST(Uuid, V5KnownVector) {
  EXPECT_EQ(uuid_v5(kDnsNamespace, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(Uuid, TranscriptChunkSyncIdJoinsItsFourValues) {
  EXPECT_EQ(transcript_chunk_sync_id("m1", 0, 900, "them"),
            "fd8fa655-ca71-52e9-95e5-8123422aafaf");
  // Texts go in as they are (UTF-8, no escaping), negative numbers keep their sign.
  EXPECT_EQ(transcript_chunk_sync_id("m1", -5, 900, "th\u00e9m"),
            "02eebf56-2f7d-590c-9da9-a80f86a0a3de");
  // The name is the four values joined by "|", and a "|" inside a value is not escaped.
  EXPECT_EQ(transcript_chunk_sync_id("a|b", 1, 2, "c"),
            uuid_v5(kTranscriptChunkNamespace, "a|b|1|2|c"));
  // The numbers' order counts: "m1|0|900|them" and "m1|900|0|them" are different names.
  EXPECT_NE(transcript_chunk_sync_id("m1", 0, 900, "them"),
            transcript_chunk_sync_id("m1", 900, 0, "them"));
}

}  // namespace
}  // namespace orvane::util
