/*
 * Carries transcript segments between structs and JSON text. Most functions hand the work to the
 * schemas, but the posted body and the reading of queued changes are coded by hand. A queued
 * change is the payload with the meeting's identifier added on writing and split off again on
 * reading. The hand-written parts repeat the schema's keys, so a change to TranscriptChunkPayload
 * has to be made in them as well.
 */
#include "records/transcript.h"

#include <utility>

#include "json/flat.h"

namespace orvane::records {

std::string write_queued_transcript_chunk(std::string_view meeting_id,
                                          const TranscriptChunkPayload& chunk) {
  // The payload has no meeting member, so the key is added to the generic object afterwards; byte
  // order places it between "id" and "speaker".
  json::Value v = json::to_generic(chunk);
  v["meeting_id"] = std::string(meeting_id);
  return json::write_value(v);
}

json::Value transcript_chunks_to_generic(const std::vector<TranscriptChunkPayload>& chunks) {
  return json::to_generic(chunks);
}

std::string write_transcript_chunks_body(const std::vector<TranscriptChunkPayload>& chunks) {
  std::string out;
  // An estimate that saves reallocations: 16 bytes for the wrapper and 128 per chunk for keys,
  // punctuation and numbers. One chunk with a 36-byte id, 100 bytes of text and a 20-byte
  // device_id reserves 300. Speaker and escaping are not counted, so the string may still grow.
  std::size_t size = 16;
  for (const TranscriptChunkPayload& c : chunks) size += 128 + c.id.size() + c.text.size() + c.device_id.size();
  out.reserve(size);
  json::Writer w(out);
  w.begin_object();
  w.key("chunks");
  w.begin_array();
  // The keys in byte order, as a generic object writes them.
  for (const TranscriptChunkPayload& c : chunks) {
    w.begin_object();
    w.key("client_updated_at");
    w.i64(c.client_updated_at);
    w.key("device_id");
    w.string(c.device_id);
    w.key("end_ms");
    w.i64(c.end_ms);
    w.key("id");
    w.string(c.id);
    w.key("speaker");
    if (c.speaker) w.string(*c.speaker);
    else w.null();
    w.key("start_ms");
    w.i64(c.start_ms);
    w.key("text");
    w.string(c.text);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::optional<QueuedTranscriptChunk> read_queued_transcript_chunk(std::string_view text) {
  auto members = json::read_flat_object(text);
  if (!members) return std::nullopt;
  using Kind = json::FlatMember::Kind;
  QueuedTranscriptChunk out;
  TranscriptChunkPayload& c = out.chunk;
  // One bit per required key, 1 to 32, together 63. A text without "text" (8) ends at 55 and is
  // refused. "speaker" and "meeting_id" have no bit because either may be absent.
  unsigned seen = 0;
  // Each declared key: its bit in `seen`, the member it fills and the kinds it takes.
  auto take_string = [&](json::FlatMember& m, unsigned bit, std::string& field) {
    if (m.kind != Kind::string) return false;
    field = std::move(m.text);
    seen |= bit;
    return true;
  };
  auto take_integer = [&](const json::FlatMember& m, unsigned bit, std::int64_t& field) {
    if (m.kind != Kind::integer) return false;
    field = m.integer;
    seen |= bit;
    return true;
  };
  for (json::FlatMember& m : *members) {
    bool ok = true;
    if (m.key == "id") ok = take_string(m, 1, c.id);
    else if (m.key == "start_ms") ok = take_integer(m, 2, c.start_ms);
    else if (m.key == "end_ms") ok = take_integer(m, 4, c.end_ms);
    else if (m.key == "text") ok = take_string(m, 8, c.text);
    else if (m.key == "device_id") ok = take_string(m, 16, c.device_id);
    else if (m.key == "client_updated_at") ok = take_integer(m, 32, c.client_updated_at);
    else if (m.key == "speaker") {
      // Null leaves the speaker empty, as a missing key does; a number or other kind refuses the
      // whole payload.
      if (m.kind == Kind::string) c.speaker = std::move(m.text);
      else ok = m.kind == Kind::null;
    } else if (m.key == "meeting_id" && m.kind == Kind::string) {
      // A "meeting_id" of another kind falls through like an unknown key: `ok` stays true and the
      // member stays empty.
      out.meeting_id = std::move(m.text);
    }
    if (!ok) return std::nullopt;
  }
  if (seen != 63) return std::nullopt;
  return out;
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
  // Only a missing speaker is replaced; an empty string is listed as it is. A start of -250
  // becomes 0.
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
