/*
 * Builds a meeting's two file paths once their folder exists; the WAV files themselves are not
 * created here.
 */
#include "capture/recording_paths.h"

#include <system_error>

namespace orvane::capture {

std::expected<RecordingPaths, std::string> prepare_recording_paths(const std::filesystem::path& app_data_dir,
                                                                   std::string_view meeting_id) {
  const std::filesystem::path recordings = app_data_dir / "recordings";
  // A folder that already exists leaves ec clear, so repeated calls for one meeting give the same
  // paths.
  if (std::error_code ec; std::filesystem::create_directories(recordings, ec), ec) {
    return std::unexpected("Could not create recordings dir: " + ec.message());
  }
  const std::string id(meeting_id);
  return RecordingPaths{recordings / (id + "_mic.wav"), recordings / (id + "_sys.wav")};
}

}  // namespace orvane::capture
