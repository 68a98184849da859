/*
 * Turns a CaptureEvent into the JSON text for the front end. The index of the active alternative
 * picks the name under "type", and its Schema, where there is one, shapes the object under "data".
 * A new variant needs its name in the table here and, if it carries fields, a Schema in the
 * header.
 */
#include "records/capture_event.h"

#include <array>

#include "records/transcript.h"

namespace orvane::records {
namespace {

// Indexed like CaptureEvent::Payload.
constexpr std::array<std::string_view, 25> kTypeNames = {
    "AudioLevel", "CaptureError", "Started", "Stopped",
    "TranscriptProcessing", "TranscriptProgress", "TranscriptLocalProgress", "TranscriptSegment",
    "TranscriptReady", "TranscriptError", "ModelDownloadProgress", "ModelReady",
    "SummaryProgress", "SummaryReady", "SummaryError", "SyncProgress",
    "SyncError", "SyncIdle", "InactivityWarning", "InactivityAutoStop",
    "SystemAudioDenied", "CallEnded", "Paused", "Resumed",
    "CaptureRecovered",
};
// Checks the count only: two names swapped would still compile and label messages wrongly.
static_assert(kTypeNames.size() == std::variant_size_v<CaptureEvent::Payload>);

}  // namespace

std::string_view capture_event_type(const CaptureEvent& event) {
  return kTypeNames[event.payload.index()];
}

std::string write_capture_event(const CaptureEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(capture_event_type(event));
  std::visit([&](const auto& p) {
    // Variants without a payload have no Schema and get no "data".
    if constexpr (json::Record<std::remove_cvref_t<decltype(p)>>) {
      w.key("data");
      // The payload is already complete JSON text, so it goes in raw; w.string would quote it.
      w.raw(json::write(p));
    }
  }, event.payload);
  w.end_object();
  return out;
}

CaptureEvent::TranscriptSegment make_transcript_segment(std::string meeting_id, std::string text,
                                                        std::int64_t start_ms, std::int64_t end_ms,
                                                        bool is_final, std::string speaker) {
  // Filled by position, so the order must follow the struct's fields.
  return {std::move(meeting_id), std::move(text), clamp_to_unsigned_ms(start_ms),
          clamp_to_unsigned_ms(end_ms), is_final, std::move(speaker)};
}

std::string write_detect_payload(const DetectPayload& payload) { return json::write(payload); }

}  // namespace orvane::records
