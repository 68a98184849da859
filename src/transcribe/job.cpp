#include "transcribe/job.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "auth/session_store.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "records/capture_event.h"
#include "settings/language.h"
#include "transcribe/cloud_client.h"
#include "transcribe/filters.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/models.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;
using records::CaptureEvent;

constexpr std::string_view kCreateJobSql =
    "INSERT OR IGNORE INTO transcription_jobs\n"
    "            (id, meeting_id, mic_wav_path, sys_wav_path, language, device_id, status, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, 'processing', ?, ?)";

constexpr std::string_view kSetStatusSql =
    "UPDATE transcription_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kJobErrorSql = "SELECT error FROM transcription_jobs WHERE id = ?";

// Notes an error on a job that stays 'processing'.
constexpr std::string_view kNoteErrorSql =
    "UPDATE transcription_jobs SET error = ?, updated_at = ? WHERE id = ? AND status = 'processing'";

constexpr std::string_view kAttemptMark = "recovery attempt ";

void log(const std::string& line) { util::log_line("[transcribe/worker] " + line); }

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.native()); }

std::expected<void, std::string> note_job_error(db::Pool& pool, std::int64_t now_ms, std::string_view job_id,
                                                const std::optional<std::string>& error) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  if (auto r = db::execute(**lease, kNoteErrorSql, error, now_ms, job_id); !r)
    return std::unexpected(r.error().message);
  return {};
}

std::optional<std::string> job_error(db::Pool& pool, std::string_view job_id) {
  auto lease = pool.acquire();
  if (!lease) return std::nullopt;
  auto row = db::query_optional(**lease, kJobErrorSql, [](db::Statement& st) { return st.opt_text(0); }, job_id);
  if (!row || !*row) return std::nullopt;
  return **row;
}

// A failure that leaves the recording transcribable later: the job keeps 'processing'
// (and its attempt count), so the next start takes it up again.
void keep_for_later(const JobContext& ctx, const std::string& job_id, const std::string& error) {
  // This run ended on its own: its start-up attempt is given back.
  const int attempts = std::max(0, recovery_attempts(job_error(*ctx.pool, job_id)) - 1);
  const std::string noted = attempts > 0 ? recovery_attempt_mark(attempts) + ": " + error : error;
  if (auto r = note_job_error(*ctx.pool, ctx.app.clock.now_unix_ms(), job_id, noted); !r)
    log("job " + job_id + " could not note its error: " + r.error());
}

}  // namespace

bool account_changed(const JobContext& ctx) {
  return auth::account_moved_on(ctx.app.session_file, ctx.account);
}

bool waits_for_later(std::string_view error) {
  // A full disk refused what the job stores; the files wait until there is room.
  return error.starts_with(kWhisperModelMissing) || error.find(sqlite3_errstr(SQLITE_FULL)) != std::string_view::npos;
}

int recovery_attempts(const std::optional<std::string>& error) {
  if (!error || !error->starts_with(kAttemptMark)) return 0;
  const std::string_view rest = std::string_view(*error).substr(kAttemptMark.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || n < 0) return 0;
  return n;
}

std::string recovery_attempt_mark(int attempts) { return std::string(kAttemptMark) + std::to_string(attempts); }

std::optional<std::string> last_job_error(const std::optional<std::string>& error) {
  if (!error) return std::nullopt;
  if (recovery_attempts(error) == 0) return error;
  const auto colon = error->find(": ");
  if (colon == std::string::npos) return std::nullopt;
  return error->substr(colon + 2);
}

std::expected<void, std::string> create_job(const JobContext& ctx, std::string_view job_id) {
  const std::int64_t now = ctx.app.clock.now_unix_ms();
  auto lease = ctx.pool->acquire();
  if (!lease) return std::unexpected(lease.error().message);
  auto r = db::execute(**lease, kCreateJobSql, job_id, ctx.meeting_id, path_text(ctx.mic_wav_path),
                       path_text(ctx.sys_wav_path), ctx.language, ctx.device_id, now, now);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

std::expected<void, std::string> set_job_status(db::Pool& pool, std::int64_t now_ms, std::string_view job_id,
                                                std::string_view status,
                                                std::optional<std::string_view> error) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  if (auto r = db::execute(**lease, kSetStatusSql, status, error, now_ms, job_id); !r)
    return std::unexpected(r.error().message);
  return {};
}

void run_transcription_job(JobContext ctx) {
  const std::string job_id = ctx.job_id ? *ctx.job_id : util::uuid_v4();
  if (!ctx.account) ctx.account = auth::account_generation(ctx.app.session_file);
  const auto account_gone = [&] {
    if (!account_changed(ctx)) return false;
    log("job " + job_id + " of meeting " + ctx.meeting_id +
        ": the account changed since the job was handed over \xE2\x80\x94 nothing is sent or stored");
    return true;
  };
  // A sign-out (or another sign-in) may have come between the hand-over and now.
  if (account_gone()) return;
  send_capture_event(ctx.on_capture, CaptureEvent::TranscriptProcessing{ctx.meeting_id});

  if (auto r = create_job(ctx, job_id); !r) log("create_job failed (continuing): " + r.error());

  // Held until the outcome is recorded, so a later run of the meeting starts only then.
  if (!ctx.meeting_claim) ctx.meeting_claim = claim_meeting_run(ctx.meeting_id, ctx.stop);
  if (ctx.meeting_claim && account_gone()) return;

  bool announced = false;
  const auto transcript_stored = [&] {
    announced = true;
    send_capture_event(ctx.on_capture, CaptureEvent::TranscriptReady{ctx.meeting_id});
    if (ctx.app.hooks.spawn_auto_summary) ctx.app.hooks.spawn_auto_summary(ctx.app, ctx.meeting_id);
  };
  std::expected<void, std::string> outcome;
  try {
    outcome = ctx.meeting_claim ? transcribe_meeting(ctx, job_id, transcript_stored)
                                : std::unexpected(std::string(kInterrupted));
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    outcome = std::unexpected(std::string("unexpected failure"));
  }

  if (outcome) {
    if (!announced) transcript_stored();
    return;
  }

  const std::string& e = outcome.error();
  if (e == kAccountChanged) {
    // Nothing to mark or try again: the job and its meeting went with the account.
    log("job " + job_id + " ended: " + e);
    return;
  }
  if (announced) {
    // The page has its transcript; the job stays 'processing' and a later start finishes
    // it from the cached chunks.
    log("job " + job_id + " stored its transcript but did not finish: " + e);
    return;
  }
  if (ctx.stop.stop_requested() || e == kInterrupted) {
    // Closing the program is no failure of the job: it stays 'processing' with its chunks
    // cached, and its attempt count starts again (only runs that never end count). The
    // program's end may give the uploads up before it stops the job.
    log("job " + job_id + " interrupted by shutdown (" + e + ") — left for the next start");
    (void)note_job_error(*ctx.pool, ctx.app.clock.now_unix_ms(), job_id, std::nullopt);
    return;
  }
  log("job " + job_id + " failed: " + e);
  if (waits_for_later(e)) {
    keep_for_later(ctx, job_id, e);
    send_capture_event(ctx.on_capture,
                       CaptureEvent::TranscriptError{
                           ctx.meeting_id,
                           "Transcription failed: " + e +
                               "; the recording is kept and its transcription resumes at the next start",
                           /*kept=*/true});
    return;
  }
  // A job that cannot be marked 'failed' (a full disk refuses the update too) stays
  // 'processing' with its recording, and the next start takes it up again.
  auto marked = set_job_status(*ctx.pool, ctx.app.clock.now_unix_ms(), job_id, "failed", e);
  if (!marked) log("job " + job_id + " could not be marked failed (" + marked.error() + ") — left for the next start");
  send_capture_event(ctx.on_capture,
                     CaptureEvent::TranscriptError{ctx.meeting_id, "Transcription failed: " + e, /*kept=*/!marked});
}

bool spawn_transcription_job(JobContext ctx) {
  state::App& app = ctx.app;
  return app.runtime.spawn_loop([ctx = std::move(ctx)](std::stop_token stop) mutable {
    ctx.stop = stop;
    run_transcription_job(std::move(ctx));
  });
}

std::expected<void, std::string> start_job_after_stop(state::App& app, StoppedMeeting stopped) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto pool = app.pool.load();
  if (!pool) return std::unexpected(std::string("the database is not open"));

  JobContext ctx{.app = app,
                 .mic_wav_path = std::move(stopped.mic_wav_path),
                 .sys_wav_path = std::move(stopped.sys_wav_path),
                 .meeting_id = std::move(stopped.meeting_id),
                 .whisper_model_path = whisper_model_path(*dir),
                 .vad_model_path = vad_model_path(*dir),
                 .language = settings::active_language_or_auto(app),
                 .device_id = std::move(stopped.device_id),
                 .recordings_dir = *dir / "recordings",
                 .job_id = util::uuid_v4(),
                 .pool = std::move(pool),
                 .on_capture = std::move(stopped.on_capture),
                 .meeting_claim = std::move(stopped.claim),
                 .stop = {},
                 .account = stopped.account};
  // The row goes in before anything can keep the job from starting (a download, the
  // program's end): the next start then takes the recording up as an interrupted job,
  // and until then it counts as waiting for its transcript. A row that cannot be written
  // here is tried again by the job itself.
  if (!account_changed(ctx)) {
    if (auto r = create_job(ctx, *ctx.job_id); !r) log("create_job before the start failed (continuing): " + r.error());
  }

  // Waits for any download under way (the lock is shared with the start-up and meeting
  // start downloads). A failure is only logged: the cloud needs no model, and a chunk
  // that must run locally tries the download again and fails the job if it cannot.
  if (auto fetched = ensure_models(app); !fetched)
    util::log_line("[model] download before transcription failed: " + fetched.error());

  if (!spawn_transcription_job(std::move(ctx)))
    return std::unexpected(std::string("the transcription could not start: the program is shutting down"));
  return {};
}

}  // namespace orvane::transcribe
