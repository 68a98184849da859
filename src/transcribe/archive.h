// The recording archive: after a meeting is transcribed its two WAV tracks are kept as
// Ogg Opus files in "recordings/archive", so that the meeting can be transcribed again
// later; files whose last write is more than 30 days old are removed at start-up. Also the
// WAV routines of transcription (whole 16 kHz mono float tracks in memory).
//
// Every routine blocks on file I/O or codec work; callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"

namespace orvane::transcribe {

// Archive files older than this (by last write) are removed by cleanup_archives.
inline constexpr std::chrono::seconds kArchiveMaxAge{2'592'000};  // 30 days

// What read_wav_16k does with a file whose data chunk says more than the file holds.
enum class CutShortData {
  read_what_is_there,  // transcription and archiving: keep every sample that survived
  refuse,              // a "WAV read: " error
};

// The samples of a 16 kHz mono 32-bit float WAV file, with a plain, 18-byte or
// extensible format chunk and any chunks before the data. Other rates or channel counts
// give "Unexpected WAV spec: {rate}Hz {channels}ch", other sample formats a "WAV read: "
// error, a file without samples "WAV is empty". A recording whose header a crash left
// behind its samples is read up to its last whole sample.
std::expected<std::vector<float>, std::string> read_wav_16k(
    const std::filesystem::path& path, CutShortData cut_short = CutShortData::read_what_is_there);

// Writes a 16 kHz mono 32-bit float WAV file (extensible header), replacing any file there.
std::expected<void, std::string> write_wav_16k(const std::filesystem::path& path, std::span<const float> samples);

// `folder`/archive/"{meeting_id}_{track}.ogg"; touches nothing on disk.
std::filesystem::path archive_path(const std::filesystem::path& folder, std::string_view meeting_id,
                                   std::string_view track);

// Encodes one WAV track into the Ogg file at `ogg_path`: written and synced under the name
// with ".ogg.partial", then renamed onto `ogg_path`, so that a file of the final name is
// always complete. The WAV file is left in place.
std::expected<void, std::string> write_archive(const std::filesystem::path& wav_path,
                                               const std::filesystem::path& ogg_path);

// The two halves of write_archive, for a run that decides only later whether its archive
// may replace the one there: the encoded stream written and synced under the name with
// ".ogg.partial" (any file at `ogg_path` left alone), then moved onto `ogg_path`.
std::filesystem::path partial_archive_path(const std::filesystem::path& ogg_path);
// The encode gives up once `stop` is requested, and writes nothing then.
std::expected<void, std::string> encode_archive_partial(const std::filesystem::path& wav_path,
                                                        const std::filesystem::path& ogg_path,
                                                        std::stop_token stop = {});
std::expected<void, std::string> commit_archive(const std::filesystem::path& ogg_path);

// Removes every file in `folder`/archive whose last write is more than kArchiveMaxAge
// before `clock`'s current time (subfolders and symbolic links are left alone). Reports
// only through log lines; a folder that cannot be listed ends it silently.
void cleanup_archives(const std::filesystem::path& folder, const runtime::Clock& clock);
void cleanup_archives(const std::filesystem::path& folder);

// Writes a meeting's two WAV files back from its two archives. A microphone archive that
// fails to decode is an error and nothing is written; a system-audio archive that fails is
// logged and replaced by 0.1 s of silence, so the meeting can still be transcribed.
std::expected<void, std::string> restore_wavs_from_archive(const std::filesystem::path& mic_archive,
                                                           const std::filesystem::path& mic_wav,
                                                           const std::filesystem::path& sys_archive,
                                                           const std::filesystem::path& sys_wav);

}  // namespace orvane::transcribe
