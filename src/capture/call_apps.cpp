/*
 * Finds the display name of a call application by running one prefix search over three fixed
 * tables; each name function picks its own table, and the yes-or-no check asks all three until one
 * matches.
 */
#include "capture/call_apps.h"

#include <span>

namespace orvane::capture {

namespace {

// The name returned views a constant table, so it outlives `app_id`; an empty id matches no row.
std::optional<std::string_view> lookup(std::span<const CallApp> table, std::string_view app_id) {
  for (const auto& row : table) {
    if (app_id.starts_with(row.app_id_prefix)) return row.display_name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> meeting_app_display_name(std::string_view app_id) {
  return lookup(meeting_apps, app_id);
}

std::optional<std::string_view> browser_display_name(std::string_view app_id) {
  return lookup(known_browsers, app_id);
}

std::optional<std::string_view> chat_app_display_name(std::string_view app_id) {
  return lookup(chat_apps, app_id);
}

bool is_call_app(std::string_view app_id) {
  return meeting_app_display_name(app_id) || chat_app_display_name(app_id) ||
         browser_display_name(app_id);
}

}  // namespace orvane::capture
