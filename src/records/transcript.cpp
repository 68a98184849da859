#include "records/transcript.h"

#include <utility>

namespace orvane::records {

std::string write_queued_transcript_chunk(std::string_view meeting_id,
                                          const TranscriptChunkPayload& chunk) {
  json::Value v = json::to_generic(chunk);
  v["meeting_id"] = std::string(meeting_id);
  return json::write_value(v);
}

json::Value transcript_chunks_to_generic(const std::vector<TranscriptChunkPayload>& chunks) {
  return json::to_generic(chunks);
}

json::Result<TranscriptChunkPayload> read_transcript_chunk_payload(const json::Document& doc,
                                                                   const json::Value& value) {
  return json::read<TranscriptChunkPayload>(doc, value);
}

json::Result<TranscriptChunkPayload> read_transcript_chunk_payload(const json::Value& value) {
  return json::read<TranscriptChunkPayload>(value);
}

json::Result<std::vector<TranscriptChunkPayload>> read_transcript_chunk_payloads_text(
    std::string_view body) {
  return json::read_text<std::vector<TranscriptChunkPayload>>(body);
}

TranscriptChunkListItem transcript_chunk_list_item(std::string text, std::int64_t start_ms,
                                                   std::optional<std::string> speaker) {
  return {std::move(text), clamp_to_unsigned_ms(start_ms),
          speaker ? std::move(*speaker) : std::string(kUnknownSpeaker)};
}

std::string write_transcript_chunk_list(const std::vector<TranscriptChunkListItem>& items) {
  return json::write(items);
}

std::string write_cloud_segments(const std::vector<CloudSegment>& segments) {
  return json::write(segments);
}

json::Result<std::vector<CloudSegment>> read_cloud_segments_text(std::string_view text) {
  return json::read_text<std::vector<CloudSegment>>(text);
}

}  // namespace orvane::records
