// The commands that change or delete a stored meeting: its title, its notes, its summary
// text, or the whole meeting. Each change commits together with the sync_queue row that
// carries it to the backend. A meeting that records or is being transcribed cannot be
// deleted; a deleted meeting's recordings and archives go once its rows are gone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "state/app_fwd.h"

namespace orvane::commands {

std::expected<void, std::string> update_meeting_title(state::App& app, const std::string& meeting_id,
                                                      const std::string& title);
std::expected<void, std::string> update_meeting_notes(state::App& app, const std::string& meeting_id,
                                                      const std::string& notes);
std::expected<void, std::string> update_summary_text(state::App& app, const std::string& meeting_id,
                                                     const std::string& text);
std::expected<void, std::string> delete_meeting(state::App& app, const std::string& meeting_id);

inline constexpr std::string_view kDeleteWhileRecording = "Cannot delete a meeting while it is recording";
inline constexpr std::string_view kDeleteWhileTranscribing =
    "Cannot delete a meeting while its transcript is being made";

// Registers the four commands above.
void register_meeting_edit_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
