// Re-transcription of a finished meeting from the Ogg Opus archive its last
// transcription left: the newest job of the meeting with archive paths is looked up, both
// archives are decoded back into the meeting's WAV files and a new transcription job is
// started on the command's channel. The command answers as soon as the job has started;
// the transcript and its events follow from the job.
//
// A meeting that is being transcribed right now is refused: restoring its WAV files under
// the running job, and two jobs writing the same archive and WAV files, would mix both
// runs' results.
#pragma once

#include <expected>
#include <string>

#include "ipc/channel.h"
#include "state/app.h"

namespace orvane::commands {

inline constexpr std::string_view kNoArchive =
    "No archived audio for this meeting — re-transcription is available for 30 days after recording";
inline constexpr std::string_view kArchivePathMissing = "Archive path missing";
inline constexpr std::string_view kArchiveCleanedUp =
    "Archived audio has been cleaned up — re-transcription is no longer available for this meeting";
inline constexpr std::string_view kTranscriptionRunning =
    "This meeting is being transcribed right now — try again when it has finished";

std::expected<void, std::string> retranscribe_from_archive(state::App& app, const std::string& meeting_id,
                                                           ipc::ChannelPtr on_capture);

// Registers retranscribe_meeting.
void register_transcription_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
