// The library's read-only commands: the meeting list, the search, and the five reads of
// one opened meeting. They only read the database: no row written, nothing queued or
// logged. Database failures answer SQLite's own text (the search prefixes its name).
#pragma once

#include "state/app_fwd.h"

namespace orvane::commands {

// list_meetings, search_meetings, get_meeting, get_transcript_chunks,
// get_meeting_summary, list_action_items and get_meeting_participants.
void register_history_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
