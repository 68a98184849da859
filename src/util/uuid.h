// UUIDs in canonical text form: random (version 4) and name-based with SHA-1 (version 5).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::util {

using UuidBytes = std::array<std::uint8_t, 16>;

// Namespace of the sync identifiers of transcript chunks:
// 8f6e6f1a-8f0a-4f0e-9a3b-9d6e6a2c9b41.
inline constexpr UuidBytes kTranscriptChunkNamespace = {
    0x8f, 0x6e, 0x6f, 0x1a, 0x8f, 0x0a, 0x4f, 0x0e,
    0x9a, 0x3b, 0x9d, 0x6e, 0x6a, 0x2c, 0x9b, 0x41};

// 36 characters: lower-case hex in groups of 8-4-4-4-12 joined by "-".
std::string format_uuid(const UuidBytes& bytes);

// A random UUID (version 4, RFC 4122 variant) from 16 bytes of the OS random source.
std::string uuid_v4();

// The name-based UUID (version 5) of `name` in `namespace_bytes`: SHA-1 of the namespace's
// 16 bytes followed by the name's bytes, cut to 16 bytes, version and variant set.
std::string uuid_v5(const UuidBytes& namespace_bytes, std::string_view name);

// The sync identifier of a transcript chunk: uuid_v5 in kTranscriptChunkNamespace of
// "<meeting_id>|<start_ms>|<end_ms>|<speaker>", texts unescaped, numbers in plain decimal.
std::string transcript_chunk_sync_id(std::string_view meeting_id, std::int64_t start_ms,
                                     std::int64_t end_ms, std::string_view speaker);

}  // namespace orvane::util
