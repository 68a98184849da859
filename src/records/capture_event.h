// The progress message to the front end, and the payload of the meeting-detected popup.
// Both are written only.
//
// A CaptureEvent is written as {"type":"<variant>","data":{...}}; the three variants
// without payload (SystemAudioDenied, Paused, Resumed) as {"type":"<variant>"}. Every
// payload key is always written: an optional value without a value as null, a float that
// is not finite as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/summarization.h"

namespace orvane::records {

struct CaptureEvent {
  struct AudioLevel {
    float rms_system = 0.0f;
    float rms_mic = 0.0f;
  };
  struct CaptureError {
    std::int32_t code = 0;
    std::string message;
    bool recoverable = false;
  };
  struct Started {
    std::string meeting_id;
  };
  struct Stopped {
    std::string meeting_id;
    std::uint64_t duration_ms = 0;
  };
  struct TranscriptProcessing {
    std::string meeting_id;
  };
  struct TranscriptProgress {
    std::string meeting_id;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  struct TranscriptLocalProgress {
    std::string meeting_id;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
  };
  struct TranscriptSegment {
    std::string meeting_id;
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool is_final = false;
    std::string speaker;
  };
  struct TranscriptReady {
    std::string meeting_id;
  };
  struct TranscriptError {
    std::string meeting_id;
    std::string message;
    // The recording stays on disk and the next start finishes and transcribes it.
    bool kept = false;
  };
  struct ModelDownloadProgress {
    float percent = 0.0f;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
  };
  struct ModelReady {
    std::string model_name;
  };
  struct SummaryProgress {
    std::string meeting_id;
    std::string state;
    std::uint32_t word_count = 0;
    std::uint32_t estimated_tokens = 0;
  };
  struct SummaryReady {
    std::string meeting_id;
    std::string summary_text;
    std::vector<ApiActionItem> action_items;
    std::optional<std::string> title;
  };
  struct SummaryError {
    std::string meeting_id;
    std::string message;
    bool recoverable = false;
  };
  struct SyncProgress {
    std::uint64_t remaining = 0;
    std::string last_table;
  };
  struct SyncError {
    std::string detail;
    std::uint64_t retry_in_ms = 0;
  };
  struct SyncIdle {
    std::int64_t last_sync_at = 0;
  };
  struct InactivityWarning {
    std::uint64_t silent_ms = 0;
  };
  struct InactivityAutoStop {
    std::uint64_t silent_ms = 0;
  };
  struct SystemAudioDenied {};
  struct CallEnded {
    std::optional<std::string> app;
  };
  struct Paused {};
  struct Resumed {};
  // A track is recorded again: the CaptureError of its loss (the same `code`) no longer
  // holds, and `message` says so.
  struct CaptureRecovered {
    std::int32_t code = 0;
    std::string message;
  };

  // The alternatives in their fixed order; the index is not written.
  using Payload = std::variant<AudioLevel, CaptureError, Started, Stopped, TranscriptProcessing,
                               TranscriptProgress, TranscriptLocalProgress, TranscriptSegment,
                               TranscriptReady, TranscriptError, ModelDownloadProgress, ModelReady,
                               SummaryProgress, SummaryReady, SummaryError, SyncProgress, SyncError,
                               SyncIdle, InactivityWarning, InactivityAutoStop, SystemAudioDenied,
                               CallEnded, Paused, Resumed, CaptureRecovered>;

  Payload payload;

  // Any variant's payload converts: `CaptureEvent ev = CaptureEvent::Paused{};`
  template <class P>
    requires std::is_constructible_v<Payload, P&&> &&
             (!std::is_same_v<std::remove_cvref_t<P>, CaptureEvent>)
  CaptureEvent(P&& p) : payload(std::forward<P>(p)) {}
};

// The variant's name as written under "type".
std::string_view capture_event_type(const CaptureEvent& event);

// Compact JSON text of the message: the channel message body or the event payload.
std::string write_capture_event(const CaptureEvent& event);

// A segment message from signed segment times; a time below 0 is sent as 0.
CaptureEvent::TranscriptSegment make_transcript_segment(std::string meeting_id, std::string text,
                                                        std::int64_t start_ms, std::int64_t end_ms,
                                                        bool is_final, std::string speaker);

// The payload of "detect-payload".
struct DetectPayload {
  std::string kind;  // "mic" from the call detector
  std::string label;
  std::optional<std::string> title;
};

std::string write_detect_payload(const DetectPayload& payload);

}  // namespace orvane::records

namespace orvane::json {

#define ORVANE_CAPTURE_SCHEMA(Variant, ...)                                  \
  template <> struct Schema<records::CaptureEvent::Variant> {                \
    using T = records::CaptureEvent::Variant;                                \
    static constexpr std::string_view name = #Variant;                       \
    static inline const auto fields = std::make_tuple(__VA_ARGS__);          \
  };

ORVANE_CAPTURE_SCHEMA(AudioLevel, required("rmsSystem", &T::rms_system), required("rmsMic", &T::rms_mic))
ORVANE_CAPTURE_SCHEMA(CaptureError, required("code", &T::code), required("message", &T::message),
                      required("recoverable", &T::recoverable))
ORVANE_CAPTURE_SCHEMA(Started, required("meetingId", &T::meeting_id))
ORVANE_CAPTURE_SCHEMA(Stopped, required("meetingId", &T::meeting_id), required("durationMs", &T::duration_ms))
ORVANE_CAPTURE_SCHEMA(TranscriptProcessing, required("meetingId", &T::meeting_id))
ORVANE_CAPTURE_SCHEMA(TranscriptProgress, required("meetingId", &T::meeting_id), required("done", &T::done),
                      required("total", &T::total))
ORVANE_CAPTURE_SCHEMA(TranscriptLocalProgress, required("meetingId", &T::meeting_id),
                      required("done", &T::done), required("total", &T::total))
ORVANE_CAPTURE_SCHEMA(TranscriptSegment, required("meetingId", &T::meeting_id), required("text", &T::text),
                      required("startMs", &T::start_ms), required("endMs", &T::end_ms),
                      required("isFinal", &T::is_final), required("speaker", &T::speaker))
ORVANE_CAPTURE_SCHEMA(TranscriptReady, required("meetingId", &T::meeting_id))
ORVANE_CAPTURE_SCHEMA(TranscriptError, required("meetingId", &T::meeting_id), required("message", &T::message),
                      required("kept", &T::kept))
ORVANE_CAPTURE_SCHEMA(ModelDownloadProgress, required("percent", &T::percent),
                      required("downloadedBytes", &T::downloaded_bytes),
                      required("totalBytes", &T::total_bytes))
ORVANE_CAPTURE_SCHEMA(ModelReady, required("modelName", &T::model_name))
ORVANE_CAPTURE_SCHEMA(SummaryProgress, required("meetingId", &T::meeting_id), required("state", &T::state),
                      required("wordCount", &T::word_count),
                      required("estimatedTokens", &T::estimated_tokens))
ORVANE_CAPTURE_SCHEMA(SummaryReady, required("meetingId", &T::meeting_id),
                      required("summaryText", &T::summary_text),
                      required("actionItems", &T::action_items), optional("title", &T::title))
ORVANE_CAPTURE_SCHEMA(SummaryError, required("meetingId", &T::meeting_id), required("message", &T::message),
                      required("recoverable", &T::recoverable))
ORVANE_CAPTURE_SCHEMA(SyncProgress, required("remaining", &T::remaining), required("lastTable", &T::last_table))
ORVANE_CAPTURE_SCHEMA(SyncError, required("detail", &T::detail), required("retryInMs", &T::retry_in_ms))
ORVANE_CAPTURE_SCHEMA(SyncIdle, required("lastSyncAt", &T::last_sync_at))
ORVANE_CAPTURE_SCHEMA(InactivityWarning, required("silentMs", &T::silent_ms))
ORVANE_CAPTURE_SCHEMA(InactivityAutoStop, required("silentMs", &T::silent_ms))
ORVANE_CAPTURE_SCHEMA(CallEnded, optional("app", &T::app))
ORVANE_CAPTURE_SCHEMA(CaptureRecovered, required("code", &T::code), required("message", &T::message))

#undef ORVANE_CAPTURE_SCHEMA

template <> struct Schema<records::DetectPayload> {
  using T = records::DetectPayload;
  static constexpr std::string_view name = "DetectPayload";
  static inline const auto fields = std::make_tuple(
      required("kind", &T::kind), required("label", &T::label), optional("title", &T::title));
};

}  // namespace orvane::json
