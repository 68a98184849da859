/*
 * Turns a meeting's kept audio into a new transcription job. The newest archived job gives two
 * paths; a reason they cannot serve is held back as a refusal, because WAV files still in the
 * recordings folder can take their place. If there are none, the archives are first decoded on a
 * blocking task. The meeting's run claim is taken before any WAV file is written and then moves
 * into the job's context, so it outlasts this call.
 */
#include "commands/retranscribe.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "capture/recording_paths.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/sqlite.h"
#include "host/device_id.h"
#include "settings/language.h"
#include "transcribe/archive.h"
#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/models.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

// Jobs without a microphone archive are passed over, so a newer job that has none does not hide an
// older one that has. The system archive may still be null.
constexpr std::string_view kNewestArchivedJobSql =
    "SELECT id, meeting_id, mic_wav_path, sys_wav_path, mic_archive_path,\n"
    "                    sys_archive_path, language, device_id, status\n"
    "             FROM transcription_jobs\n"
    "             WHERE meeting_id = ? AND mic_archive_path IS NOT NULL\n"
    "             ORDER BY created_at DESC LIMIT 1";

struct ArchivePaths {
  std::optional<std::string> mic;
  std::optional<std::string> sys;
};

// The archive paths of the meeting's newest archived job; none when it has no such job.
std::expected<std::optional<ArchivePaths>, std::string> newest_archive(db::Pool& pool, const std::string& meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  // The row reader can only return paths, so a column error is carried out through this variable.
  std::optional<db::Error> bad;
  auto row = db::query_optional(
      **lease, kNewestArchivedJobSql,
      [&](db::Statement& st) {
        db::StrictRow r(st);
        // The values are dropped; reading them lets r.error() cover these columns too, so a bad
        // one fails the whole lookup.
        for (int col : {0, 1, 2, 3}) (void)r.text(col);
        ArchivePaths paths{r.opt_text(4), r.opt_text(5)};
        for (int col : {6, 7, 8}) (void)r.text(col);
        if (r.error()) bad = r.error();
        return paths;
      },
      meeting_id);
  if (!row) return std::unexpected(row.error().message);
  if (bad) return std::unexpected(bad->message);
  return *std::move(row);
}

}  // namespace

std::expected<void, std::string> retranscribe_from_archive(state::App& app, const std::string& meeting_id,
                                                           ipc::ChannelPtr on_capture) {
  // The identifier becomes part of file names below: anything but one plain name (a
  // slash, a dot segment) cannot be a meeting of ours and never reaches a path.
  if (meeting_id.empty() || meeting_id == "." || meeting_id == ".." ||
      meeting_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::unexpected(std::string(kNoArchive));
  }
  auto pool = state::write_pool(app, "retranscribe_meeting");
  if (!pool) return std::unexpected(pool.error());

  auto found = newest_archive(**pool, meeting_id);
  if (!found) return std::unexpected(found.error());
  // Why the archive cannot serve, if it cannot.
  std::optional<std::string_view> refusal;
  if (!*found) {
    refusal = kNoArchive;
  } else if (!(*found)->mic || !(*found)->sys) {
    // The query already rules out a null microphone path, so it is a null system path that leads
    // here.
    refusal = kArchivePathMissing;
  } else if (std::error_code ec; !fs::exists(*(*found)->mic, ec)) {
    // A check that ends in an error lands here too, since this overload of exists then returns
    // false.
    refusal = kArchiveCleanedUp;
  }

  auto dir = app.app_data_dir();
  // A refusal found above takes precedence over the folder error.
  if (!dir) return std::unexpected(refusal ? std::string(*refusal) : dir.error());
  const fs::path recordings = *dir / "recordings";
  // For a meeting "m1" the two files are m1_mic.wav and m1_sys.wav.
  const fs::path mic_wav = recordings / (meeting_id + "_mic.wav");
  const fs::path sys_wav = recordings / (meeting_id + "_sys.wav");
  // A job that did not finish keeps the recording's WAV files: the original audio, better
  // than the archive, and the only way to the transcript of a job that failed for good.
  std::error_code ec;
  // The microphone file alone decides. When it is present the archives are not decoded, and even a
  // meeting without an archived job can be transcribed again.
  const bool wavs_kept = fs::exists(mic_wav, ec);
  if (refusal && !wavs_kept) return std::unexpected(std::string(*refusal));
  if (auto made = capture::prepare_recording_paths(*dir, meeting_id); !made) return std::unexpected(made.error());

  // Held from before the WAV files are written until the new job ends.
  auto claim = transcribe::try_claim_meeting_run(meeting_id);
  if (!claim) return std::unexpected(std::string(kTranscriptionRunning));

  if (!wavs_kept) {
    // With no WAV files kept, a refusal would have returned above, so there is a job here and both
    // of its paths are set.
    const ArchivePaths& archive = **found;
    // The closure owns copies of all four paths, and recv() holds this call until the decoding has
    // ended.
    auto restored = app.runtime
                        .spawn_blocking([mic_ogg = fs::path(*archive.mic), sys_ogg = fs::path(*archive.sys), mic_wav,
                                         sys_wav] {
                          return transcribe::restore_wavs_from_archive(mic_ogg, mic_wav, sys_ogg, sys_wav);
                        })
                        .recv();
    // The outer result is missing when the task gave no answer at all; the inner one carries the
    // decoding's own error.
    if (!restored) return std::unexpected(std::string("decode_join: the blocking task ended without a result"));
    if (!*restored) return std::unexpected(restored->error());
  }

  transcribe::JobContext ctx{.app = app,
                             .mic_wav_path = mic_wav,
                             .sys_wav_path = sys_wav,
                             .meeting_id = meeting_id,
                             .whisper_model_path = transcribe::whisper_model_path(*dir),
                             .vad_model_path = transcribe::vad_model_path(*dir),
                             .language = settings::active_language_or_auto(app),
                             .device_id = host::device_id_or_unknown(*dir),
                             .recordings_dir = recordings,
                             .job_id = std::nullopt,
                             .pool = *pool,
                             .on_capture = std::move(on_capture),
                             .meeting_claim = std::move(claim),
                             .stop = {},
                             .account = std::nullopt};
  if (!transcribe::spawn_transcription_job(std::move(ctx)))
    return std::unexpected(std::string("the transcription could not start: the program is shutting down"));
  return {};
}

void register_transcription_commands(state::CommandRegistry& commands) {
  commands.add<"retranscribe_meeting">(
      [](state::App& app, std::string meeting_id, ipc::ChannelPtr on_capture) -> std::expected<void, std::string> {
        return retranscribe_from_archive(app, meeting_id, std::move(on_capture));
      });
}

}  // namespace orvane::commands
