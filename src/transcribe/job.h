// The transcription job: the background run that turns one stopped recording into its
// stored transcript. Three callers start it and none waits for it: the stop routine, the
// re-transcription from the archive and the start-up recovery of unfinished jobs.
//
// A job is recorded in `transcription_jobs` ('processing', then 'done' or 'failed'); its
// events go to the caller's progress channel, when there is one. Jobs run on threads of
// their own (they wait on uploads and inference for minutes, which would starve the
// task pool), and a job cut short by the runtime's shutdown is left 'processing' so the
// next start resumes it from its cached chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ipc/channel.h"
#include "state/app.h"

namespace orvane::db {
class Pool;
}

namespace orvane::transcribe {

class MeetingRunClaim;

// The arguments of one job, lent unchanged to the meeting transcription and to both
// track transcriptions.
struct JobContext {
  state::App& app;
  std::filesystem::path mic_wav_path;  // 16 kHz mono WAV of the track "mic"
  std::filesystem::path sys_wav_path;  // 16 kHz mono WAV of the track "sys"
  std::string meeting_id;
  std::filesystem::path whisper_model_path;
  std::filesystem::path vad_model_path;
  std::string language;  // "auto" or a language code
  std::string device_id;
  std::filesystem::path recordings_dir;  // the archives go into its folder "archive"
  // Given: the job reuses that identifier and the chunk results cached under it.
  std::optional<std::string> job_id;
  std::shared_ptr<db::Pool> pool;
  ipc::ChannelPtr on_capture;  // null: events are dropped
  // The meeting's run claim when the caller already holds it (re-transcription takes it
  // before it restores the WAV files, the stop before the state goes Idle); null: the run
  // takes it itself.
  std::shared_ptr<MeetingRunClaim> meeting_claim;
  // Fires when the program shuts down: waits are cut short and the job is left for the
  // next start.
  std::stop_token stop;
  // The account generation the job is for (noted at the stop, while the recording's
  // account is surely signed in); none: the job notes it when it begins. Once a sign-out
  // or another sign-in has moved it on, the job sends and stores nothing more and ends
  // without a word: the meeting's files are gone with the account's data.
  std::optional<std::uint64_t> account;
};

// Whether the job has an account generation and it has moved on since.
bool account_changed(const JobContext& ctx);

// Job errors that leave the recording transcribable later: the job stays 'processing'
// with the error noted, and the start-up recovery takes it up again.
inline constexpr std::string_view kWhisperModelMissing = "whisper model not available";

// Whether a job's error leaves the recording for a later start (waiting for the model,
// the network or room on the disk is no failure of the job).
bool waits_for_later(std::string_view error);

// The error of a run cut short because the program is shutting down.
inline constexpr std::string_view kInterrupted = "interrupted by shutdown";

// Start-up attempts after which a job that never finishes is marked 'failed'. Only runs
// that never record an outcome count (a crash of the program inside the job); a run that
// ends waiting for the model or the network gives its attempt back.
inline constexpr int kMaxRecoveryAttempts = 3;

// The task body. Sends TranscriptProcessing, records the job, claims the meeting (waiting
// for another run of it to end), runs transcribe_meeting and reports: TranscriptReady and
// the automatic summary as soon as the transcript is stored (the archives follow); on
// failure the job is marked 'failed' (or, for a failure that waits for later, noted and
// left 'processing') and TranscriptError "Transcription failed: {e}" is sent.
void run_transcription_job(JobContext ctx);

// Starts run_transcription_job on a thread of the runtime, with the runtime's stop token
// in the context; false when the runtime has shut down (the job did not start).
bool spawn_transcription_job(JobContext ctx);

// Inserts the job row ('processing', created_at = updated_at = now) unless a row with
// that identifier exists, which is then left exactly as it is.
std::expected<void, std::string> create_job(const JobContext& ctx, std::string_view job_id);

// "UPDATE transcription_jobs SET status, error, updated_at WHERE id"; no row is no error.
std::expected<void, std::string> set_job_status(db::Pool& pool, std::int64_t now_ms, std::string_view job_id,
                                                std::string_view status,
                                                std::optional<std::string_view> error);

// ---- Attempt marks --------------------------------------------------------------------
//
// A 'processing' job counts its start-up attempts in its `error` column as
// "recovery attempt {n}", optionally followed by ": " and the last retryable error.

// The attempt count of an error column: 0 when it holds no mark.
int recovery_attempts(const std::optional<std::string>& error);
std::string recovery_attempt_mark(int attempts);
// The text after the mark (the last retryable error), or the whole text without a mark.
std::optional<std::string> last_job_error(const std::optional<std::string>& error);

// ---- The stop's hand-over ---------------------------------------------------------------

// What the stop routine hands over once both WAV files are final.
struct StoppedMeeting {
  std::string meeting_id;
  std::filesystem::path mic_wav_path;
  std::filesystem::path sys_wav_path;
  std::string device_id;
  ipc::ChannelPtr on_capture;
  std::optional<std::uint64_t> account;  // the account generation at the stop
  // The meeting's run claim, taken before the state went Idle; null: the job takes it.
  std::shared_ptr<MeetingRunClaim> claim;
};

// Writes the job row ('processing', under a new identifier) unless the account has moved
// on, fetches missing model files under the download lock and starts the job on the
// meeting's channel; a job that cannot start (the program is shutting down) is left to
// the next start's recovery by that row. A failed download does not hold the meeting
// back: it is logged and the job starts all the same (the cloud needs no model). The page
// hears of a missing model only from the job, when a chunk must run locally and the model
// still cannot be had. Once the job has started the answer is success.
std::expected<void, std::string> start_job_after_stop(state::App& app, StoppedMeeting stopped);

}  // namespace orvane::transcribe
