/*
 * Builds the paths of a meeting's WAV files, archives and partial archives, and deletes them.
 * Deletion walks the same list, so a new kind of file needs adding only there.
 */
#include "transcribe/meeting_files.h"

#include <string>
#include <system_error>

#include "transcribe/archive.h"
#include "util/log.h"

namespace orvane::transcribe {

std::vector<std::filesystem::path> meeting_audio_files(const std::filesystem::path& recordings_dir,
                                                       std::string_view meeting_id) {
  // A slash could lead outside the folder and a NUL would cut the name short. The explicit length
  // 2 keeps the NUL in the search set. Such an identifier yields no paths, so nothing is removed.
  if (meeting_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return {};
  const std::string id(meeting_id);
  std::vector<std::filesystem::path> files{recordings_dir / (id + "_mic.wav"), recordings_dir / (id + "_sys.wav")};
  for (std::string_view track : {"mic", "sys"}) {
    std::filesystem::path ogg = transcribe::archive_path(recordings_dir, meeting_id, track);
    std::filesystem::path partial = ogg;
    // Appends to the file name itself; /= would add a path component.
    partial += ".partial";
    files.push_back(std::move(ogg));
    files.push_back(std::move(partial));
  }
  return files;
}

void remove_meeting_audio_files(const std::filesystem::path& recordings_dir, std::string_view meeting_id) {
  for (const auto& file : meeting_audio_files(recordings_dir, meeting_id)) {
    // With an error code nothing is thrown for a failed removal, so the remaining files still get
    // their turn.
    std::error_code ec;
    std::filesystem::remove(file, ec);  // a missing file is no error
    if (ec) util::log_line("[delete_meeting] could not remove " + file.string() + ": " + ec.message());
  }
}

}  // namespace orvane::transcribe
