// The calendar, permission, settings-page, onboarding and restart commands. This desktop
// has no calendar access and no capture permission to ask for, so most answer a fixed
// value; the onboarding marker is an empty file in the application data folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/meeting.h"
#include "state/app_fwd.h"

namespace orvane::commands {

inline constexpr std::string_view kOnboardingMarker = ".onboarding_complete";

// True while neither a file nor a folder named kOnboardingMarker is in the folder.
std::expected<bool, std::string> is_first_run(state::App& app);
// Creates the folder and an empty marker (truncating one that holds anything).
std::expected<void, std::string> mark_onboarding_complete(state::App& app);

// Stops a recording meeting as stop_meeting does (its transcription then resumes at the
// next start), asks start-up to restart the program once the event loop and the runtime
// have ended, and quits the event loop. Returns only when the runtime stops.
void relaunch_app(state::App& app, const RecorderDeps& deps);

// Every command above plus calendar_status, calendar_request_access, calendar_upcoming,
// system_audio_asked, request_system_audio, request_participants_permission and the three
// open_system_settings_* commands.
void register_platform_commands(state::CommandRegistry& commands);
void register_platform_commands(state::CommandRegistry& commands, RecorderDeps deps);

}  // namespace orvane::commands
