// The audio files a meeting leaves on disk: its two WAV recordings in `recordings` and
// its two Ogg Opus archives (and any half-written one) in `recordings/archive`.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace orvane::transcribe {

// The files of `meeting_id` under `recordings_dir`, whether or not they exist. Empty for
// an identifier that could name a file outside those folders (one holding '/' or NUL).
std::vector<std::filesystem::path> meeting_audio_files(const std::filesystem::path& recordings_dir,
                                                       std::string_view meeting_id);

// Removes each of them that exists. A removal that fails is logged and the others still go;
// nothing is reported to the caller, whose delete has already committed.
void remove_meeting_audio_files(const std::filesystem::path& recordings_dir, std::string_view meeting_id);

}  // namespace orvane::transcribe
