// Making sense of who holds the microphone: which call the holders and the window titles
// show (for the popup), when a recorded call has ended (for the automatic stop), and the
// two list updates of a meeting's participants and open-microphone timeline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/participants.h"

namespace orvane::detect {

struct TitlePattern {
  std::string_view text;  // lower case, sought inside the lower-cased title
  std::string_view display_name;
};

// In this order; the first row found in a title names the call. "meet – " holds an en
// dash, and the rows ending in a blank keep it.
inline constexpr std::array<TitlePattern, 17> call_title_patterns{{
    {"meet.google.com", "Google Meet"},
    {"google meet", "Google Meet"},
    {"meet \u2013 ", "Google Meet"},
    {"meet - ", "Google Meet"},
    {"zoom meeting", "Zoom"},
    {"zoom workplace", "Zoom"},
    {"teams meeting", "Microsoft Teams"},
    {"microsoft teams call", "Microsoft Teams"},
    {"huddle", "Slack huddle"},
    {"whereby", "Whereby"},
    {"around.co", "Around"},
    {"webex", "Webex"},
    {"jitsi", "Jitsi"},
    {"gather.town", "Gather"},
    {"whatsapp call", "WhatsApp"},
    {"voice call", "call"},
    {"video call", "call"},
}};

// A Google Meet code ('abc-defg-hij') among the tokens of a lower-cased title; a token is
// a run of the letters a-z and '-'.
bool has_meet_code(std::string_view lowered_title);

// Full Unicode lower-casing of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string lower_case(std::string_view text);

// The call the holders (app ids, in the order of the session list) and the window titles
// (topmost first) show, by the first rule that names one: a chat application; WhatsApp in
// a browser's title; a meeting application (table order); a title pattern or a meeting
// code (title order); any browser. None when nothing fits.
std::optional<std::string> match_meeting_host(std::span<const std::string> app_ids,
                                              std::span<const std::string> titles);

// A call application whose release of the microphone ends a recording: a meeting or chat
// application. Browsers are left out: a browser that holds the microphone may be in any
// call or none, and a wrong automatic stop loses the rest of a meeting.
bool is_call_end_host(std::string_view app_id);

inline constexpr std::int64_t kCallEndAfterMs = 15'000;

// The detector's memory of a recorded call. Times are on the detector's monotonic clock.
struct CallEndTracker {
  // Hosts seen holding the microphone, first seen first; emptied when they have all let go
  // while a browser holds it.
  std::vector<std::string> hosts;
  std::optional<std::int64_t> released_since_ms;
  bool fired = false;

  void clear() { *this = CallEndTracker{}; }
  // After a pause: the count starts again from `now_ms`; the hosts are kept.
  void restart(std::int64_t now_ms) {
    fired = false;
    released_since_ms = now_ms;
  }
  // After a stretch in which the holders could not be read: nothing is known of that
  // time, so a release counts from `now_ms` on. A call end already reported stays so.
  void recount_from(std::int64_t now_ms) {
    if (released_since_ms) released_since_ms = now_ms;
  }
};

struct CallEnd {
  std::optional<std::string> name;  // the first host that is a meeting application
  bool operator==(const CallEnd&) const = default;
};

// Adds the hosts among `app_ids`, then reports the call's end once no host has held the
// microphone for kCallEndAfterMs; at most once until cleared or restarted. A browser that
// holds the microphone while no host does makes the tracker forget its hosts: no end is
// reported while it holds it, nor after its own release.
std::optional<CallEnd> update_call_end_tracker(CallEndTracker& tracker, std::span<const std::string> app_ids,
                                               std::int64_t now_ms);

// Appends (t, open) unless the last point has the same open names (sorted, without
// duplicates); true when a point was appended.
bool push_if_changed(std::vector<records::MicPoint>& timeline, std::int64_t t,
                     std::optional<std::vector<std::string>> open);

// Merges the incoming participants into the stored list by trimmed name, ASCII case
// ignored; a known `self` is never overwritten, and once someone is the user everybody of
// unknown `self` becomes someone else. True when the stored list changed.
bool merge_participants(std::vector<records::Participant>& stored,
                        std::span<const records::Participant> incoming);

}  // namespace orvane::detect
