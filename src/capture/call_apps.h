// The applications that take part in calls: meeting applications, browsers and chat
// applications, each known by an app id prefix and shown under a display name. Call
// recognition uses them to name the call host; the system-audio capture uses them to pick
// the process whose sound it records.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane::capture {

struct CallApp {
  std::string_view app_id_prefix;
  std::string_view display_name;
};

// App ids are compared byte for byte, case-sensitively, by prefix; no prefix below begins
// another, so an app id matches at most one row of the three tables together.
inline constexpr std::array<CallApp, 4> meeting_apps{{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.cisco.webexmeetingsapp", "Webex"},
}};

inline constexpr std::array<CallApp, 8> known_browsers{{
    {"com.google.Chrome", "Google Chrome"},
    {"com.apple.Safari", "Safari"},
    {"org.mozilla.firefox", "Firefox"},
    {"company.thebrowser.Browser", "Arc"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.brave.Browser", "Brave"},
    {"com.vivaldi.Vivaldi", "Vivaldi"},
    {"com.operasoftware.Opera", "Opera"},
}};

inline constexpr std::array<CallApp, 7> chat_apps{{
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"desktop.WhatsApp", "WhatsApp"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.hnc.Discord", "Discord"},
    {"ru.keepcoder.Telegram", "Telegram"},
    {"org.telegram.desktop", "Telegram"},
    {"org.whispersystems.signal-desktop", "Signal"},
}};

// Display name of the meeting application, browser or chat application whose prefix begins
// `app_id`; none for any other app id (every "exe:" one included).
std::optional<std::string_view> meeting_app_display_name(std::string_view app_id);
std::optional<std::string_view> browser_display_name(std::string_view app_id);
std::optional<std::string_view> chat_app_display_name(std::string_view app_id);

// A call application (a call host): an app id of any of the three tables.
bool is_call_app(std::string_view app_id);

}  // namespace orvane::capture
