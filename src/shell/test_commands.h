// Commands that only the end-to-end suite calls, accepted only when the program runs
// under automation. They drive the channel machinery from the native side in ways no
// real command does on demand.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/gtk_shell.h"

namespace orvane::shell {

// Handles `command` when it is one of the test commands and answers `reply`; false
// otherwise (nothing answered).
//   e2e_channel_scrambled {onCapture, count}: messages {"n": 0..count-1} and the end mark
//     of the channel, delivered last first (end mark, count-1, ..., 0).
//   e2e_channel_burst {onCapture, count}: the same messages sent in order through the
//     channel from a thread of its own, which then lets go of it (end mark) and answers.
//   e2e_screenshot {label?}: a PNG (Base64) of what the window shows (default: the
//     caller's own).
//   e2e_page_loads {label?}: the paths of the files served to the window's view since it
//     was made, in order (default: the caller's own window).
//   e2e_page_calls {label?}: the commands the window's pages invoked since it was made,
//     in order (default: the caller's own window).
//   e2e_appearance {reducedMotion?, dark?}: the system's reduced-motion and dark-scheme
//     preferences as every page of the program sees them, from now on.
bool run_test_command(GtkShell& shell, const PageId& page, std::string_view command,
                      const nlohmann::json& args, const ReplyPtr& reply);

}  // namespace orvane::shell
