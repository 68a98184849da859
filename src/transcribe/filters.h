// Cleaning of a track's transcribed segments before they are stored: segments that the
// recogniser made up (silence, noise tags, repeated phrases, low-confidence output) are
// sorted out, repeated phrases inside a kept segment are shortened, and microphone text
// that only echoes the remote side (bleed) is separated. Nothing is thrown away: the
// caller stores the filtered and bled segments marked as filtered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/channel.h"
#include "records/capture_event.h"
#include "records/transcript.h"

namespace orvane::transcribe {

// A segment after filtering. For a kept segment `text` is the text after repeat removal;
// for a filtered one the text as it came in.
struct LabelledSegment {
  std::string text;
  std::string speaker;  // "you" or "them" (a name may replace it later)
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const LabelledSegment&) const = default;
};

struct FilterResult {
  std::vector<LabelledSegment> kept;
  std::vector<LabelledSegment> filtered;
};

// Labels each segment with `speaker` and sorts it into kept or filtered (input order kept
// in both). `speech_ranges` are the track's voice-activity ranges (start_ms, end_ms);
// none when detection did not run, which turns the silence rule off. Logs one
// "[transcribe/worker] filter[...]" statistics line.
FilterResult filter_segments(std::vector<records::CloudSegment> segments, std::string_view speaker,
                             const std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>& speech_ranges);

struct BleedResult {
  std::vector<LabelledSegment> kept;
  std::vector<LabelledSegment> bleed;
};

// Moves every segment of `mic` whose words mostly repeat a segment of `sys` within five
// seconds of it into `bleed`; `sys` is left as it is.
BleedResult split_bleed(std::vector<LabelledSegment> mic, const std::vector<LabelledSegment>& sys);

// The word list of a text: each piece between runs of Unicode white space reduced to its
// letters and digits and lower-cased; pieces left empty are dropped ("Don't stop!" gives
// "dont", "stop").
std::vector<std::string> segment_words(std::string_view text);

// Sends `event` on the job's progress channel when there is one; failures are ignored
// (the page may be gone, the job goes on).
void send_capture_event(const ipc::ChannelPtr& channel, const records::CaptureEvent& event);

}  // namespace orvane::transcribe
