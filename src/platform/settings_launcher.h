// Opening the desktop's sound settings: the first settings tool found on PATH is started
// from an argument list (no shell sees any text) and left to run on its own.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvane::platform {

// The tools tried, in order: GNOME's settings on its sound page, KDE's audio settings,
// the PulseAudio volume control.
const std::vector<std::vector<std::string>>& sound_settings_tools();

// Starts the first of `tools` whose program exists, with its arguments, inheriting the
// standard streams, and returns as soon as it runs; the child is reaped in the
// background, never waited for. The error is the errno of the last start that failed
// (ENOENT when none of the programs exists).
std::expected<void, int> start_settings_tool(std::span<const std::vector<std::string>> tools);

}  // namespace orvane::platform
