// What the main page's launch check would learn at the program's start, handed to the
// first document of the main window with the page globals (window.__ORVANE__.launch), so
// that its first render draws the screen the check decides on instead of a placeholder.
#pragma once

#include <string>
#include <string_view>

#include "auth/session_store.h"
#include "runtime/clock.h"

namespace orvane::lib {

// The answer of host_platform, which the pages also find in window.__ORVANE__.platform.
inline constexpr std::string_view kHostPlatform = "windows";

// {"session": <what get_session answers: the user, or null when no session is stored>},
// with "expired": true when the stored token has run out: the page then shows the user's
// data at once and asks get_session (which refreshes) behind it. Empty when the session
// cannot be read (the command reports why). It carries what get_session gives the page
// and nothing more: no token.
std::string launch_facts_json(const auth::SessionFile& file, const runtime::Clock& clock);

}  // namespace orvane::lib
