// Where a meeting's two recording files live: recordings/<id>_mic.wav and <id>_sys.wav in
// the application data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::capture {

struct RecordingPaths {
  std::filesystem::path mic_wav;
  std::filesystem::path sys_wav;
};

// Creates the recordings folder when missing ("Could not create recordings dir: ..."
// when that fails) and names the two files of the meeting.
std::expected<RecordingPaths, std::string> prepare_recording_paths(const std::filesystem::path& app_data_dir,
                                                                   std::string_view meeting_id);

}  // namespace orvane::capture
