// A meeting's transcript at its boundaries: the chunk as the backend knows it, the
// segment list item for the front end, and a transcribed segment of one audio chunk as
// kept between runs of a transcription job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// A time or length in milliseconds that arrives signed (a database column, a segment
// time shifted by an offset) but is sent as unsigned: below 0 becomes 0, never a huge
// wrapped value.
constexpr std::uint64_t clamp_to_unsigned_ms(std::int64_t ms) {
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One transcript segment as the backend knows it. The meeting is named by the request
// path, not by the record.
struct TranscriptChunkPayload {
  std::string id;  // the chunk's sync identifier, also the queued row's row_id
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker;
  std::string device_id;
  std::int64_t client_updated_at = 0;
};

// One transcript row as the front end lists it.
struct TranscriptChunkListItem {
  std::string text;
  std::uint64_t start_ms = 0;
  std::string speaker;
};

// One transcribed segment of one audio chunk, times relative to the chunk's start.
// Local inference leaves the quality values at their defaults.
struct CloudSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  double no_speech_prob = 0.0;
  double avg_logprob = 0.0;
  double compression_ratio = 1.0;
};

// ---- Chunk payloads ------------------------------------------------------------------

// The queued change of a stored segment: the payload's seven keys plus "meeting_id", as a
// generic object (keys in byte order).
std::string write_queued_transcript_chunk(std::string_view meeting_id,
                                          const TranscriptChunkPayload& chunk);

// The payloads as a generic array, each element an object with the seven keys in byte
// order and "speaker" null when there is none: the array posted under "chunks".
json::Value transcript_chunks_to_generic(const std::vector<TranscriptChunkPayload>& chunks);

// The body posted to a meeting's transcript route: {"chunks":[...]} with the elements of
// transcript_chunks_to_generic, written directly rather than through a generic value.
std::string write_transcript_chunks_body(const std::vector<TranscriptChunkPayload>& chunks);

// A queued change of a segment, read in one pass: the payload and the string member
// "meeting_id" (none when absent or not a string).
struct QueuedTranscriptChunk {
  std::optional<std::string> meeting_id;
  TranscriptChunkPayload chunk;
};

// Reads a queued change when its text is a flat object (json::read_flat_object) holding a
// readable payload. Nothing when the flat reader gives up or the payload is refused; the
// caller then reads the text with json::parse and read_transcript_chunk_payload, which
// give the same result and name the fault.
std::optional<QueuedTranscriptChunk> read_queued_transcript_chunk(std::string_view text);

// Reads one payload from a parsed queued change. Keys the record does not have (such as
// "meeting_id") are skipped. Pass the document when there is one, so that a repeated key
// is refused.
json::Result<TranscriptChunkPayload> read_transcript_chunk_payload(const json::Document& doc,
                                                                   const json::Value& value);
json::Result<TranscriptChunkPayload> read_transcript_chunk_payload(const json::Value& value);

// Reads a hydration body: a bare array of payloads (an object is refused).
json::Result<std::vector<TranscriptChunkPayload>> read_transcript_chunk_payloads_text(
    std::string_view body);

// ---- List items ----------------------------------------------------------------------

// The speaker listed for a stored row that has none.
inline constexpr std::string_view kUnknownSpeaker = "unknown";

// The list item of a stored row: a negative start counts as 0, a row without speaker is
// listed as kUnknownSpeaker.
TranscriptChunkListItem transcript_chunk_list_item(std::string text, std::int64_t start_ms,
                                                   std::optional<std::string> speaker);

// The result of listing a meeting's transcript: "[]" when empty.
std::string write_transcript_chunk_list(const std::vector<TranscriptChunkListItem>& items);

// ---- Cached chunk results ------------------------------------------------------------

// A chunk's segments as stored text: "[]" when there are none.
std::string write_cloud_segments(const std::vector<CloudSegment>& segments);

// Reads stored segments back; one unreadable element makes the whole list unreadable.
json::Result<std::vector<CloudSegment>> read_cloud_segments_text(std::string_view text);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::TranscriptChunkPayload> {
  using T = records::TranscriptChunkPayload;
  static constexpr std::string_view name = "TranscriptChunkPayload";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      required("start_ms", &T::start_ms),
      required("end_ms", &T::end_ms),
      required("text", &T::text),
      optional("speaker", &T::speaker),
      required("device_id", &T::device_id),
      required("client_updated_at", &T::client_updated_at));
};

template <> struct Schema<records::TranscriptChunkListItem> {
  using T = records::TranscriptChunkListItem;
  static constexpr std::string_view name = "TranscriptChunkListItem";
  static inline const auto fields = std::make_tuple(
      required("text", &T::text),
      required("startMs", &T::start_ms),
      required("speaker", &T::speaker));
};

template <> struct Schema<records::CloudSegment> {
  using T = records::CloudSegment;
  static constexpr std::string_view name = "CloudSegment";
  static inline const auto fields = std::make_tuple(
      required("text", &T::text),
      required("start_ms", &T::start_ms),
      required("end_ms", &T::end_ms),
      defaulted("no_speech_prob", &T::no_speech_prob, 0.0),
      defaulted("avg_logprob", &T::avg_logprob, 0.0),
      defaulted("compression_ratio", &T::compression_ratio, 1.0));
};

}  // namespace orvane::json
