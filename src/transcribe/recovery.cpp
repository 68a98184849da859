/*
 * Picks up the transcription jobs whose rows still say 'processing' and starts them again. The
 * scan reads them into memory first. Each job is then either marked failed, because its microphone
 * file is gone or its attempts are used up, or gets a new attempt mark and is spawned with a
 * context built from its row. The attempt count lives in the row's error text, so it carries over
 * from one start to the next. The summary hook and the archive clean-up follow even when the scan
 * fails.
 */
#include "transcribe/recovery.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "db/pool.h"
#include "db/queries.h"
#include "db/sqlite.h"
#include "host/shell.h"
#include "json/value.h"
#include "transcribe/archive.h"
#include "transcribe/job.h"
#include "transcribe/models.h"
#include "util/log.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;

// Columns are read by position: their order here must match the indexes in unfinished_jobs and the
// field order of TranscriptionJob.
constexpr std::string_view kUnfinishedJobsSql =
    "SELECT id, meeting_id, mic_wav_path, sys_wav_path, mic_archive_path,\n"
    "                    sys_archive_path, language, device_id, status, error\n"
    "             FROM transcription_jobs WHERE status = 'processing'\n"
    "             ORDER BY created_at ASC";

// The status condition leaves a job alone that has left 'processing' since the scan.
constexpr std::string_view kMarkAttemptSql =
    "UPDATE transcription_jobs SET error = ?, updated_at = ? WHERE id = ? AND status = 'processing'";

void log(const std::string& line) { util::log_line("[transcribe/recovery] " + line); }

// A resumed job has no page of its own: whatever page is open hears, on the
// application-wide "capture-event", that the meeting waits for its transcript and how
// that ends. Segments and progress are not sent.
class WaitingMeetingEvents final : public ipc::Channel {
 public:
  explicit WaitingMeetingEvents(host::Shell& shell) : shell_(shell) {}
  // Text that does not parse, is no object or has no "type" is dropped silently; a matching event
  // is passed on as the original text, not rebuilt from the parsed value.
  void send(std::string json_text) override {
    auto event = json::parse_value(json_text);
    if (!event || !event->is_object() || !event->contains("type")) return;
    const auto& type = event->at("type");
    if (type == "TranscriptProcessing" || type == "TranscriptReady" || type == "TranscriptError")
      shell_.emit("capture-event", std::move(json_text));
  }

 private:
  host::Shell& shell_;
};

// Goes by the error code alone, so a path whose status cannot be read counts as missing too, while
// a directory would pass.
bool file_exists(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// Counts this start as one more attempt of the job, keeping its last error after the mark.
void mark_attempt(db::Pool& pool, std::int64_t now_ms, const TranscriptionJob& job, int attempt) {
  std::string mark = recovery_attempt_mark(attempt);
  if (auto last = last_job_error(job.error)) mark += ": " + *last;
  auto lease = pool.acquire();
  // Without a connection the attempt goes uncounted, and the caller still starts the job.
  if (!lease) return;
  (void)db::execute(**lease, kMarkAttemptSql, mark, now_ms, job.id);
}

void resume_jobs(state::App& app, const std::shared_ptr<db::Pool>& pool, const std::vector<TranscriptionJob>& jobs) {
  auto dir = app.app_data_dir();
  // Without the data directory there are no model or recordings paths; the jobs stay 'processing'
  // and no attempt is counted, so a later start finds them again.
  if (!dir) {
    log("no app_data_dir: " + dir.error());
    return;
  }
  const fs::path recordings = *dir / "recordings";
  for (const auto& job : jobs) {
    // Only the microphone track decides here; the system track's path is handed on unchecked.
    if (!file_exists(job.mic_wav_path)) {
      log("job " + job.id + " WAV missing — marking failed");
      (void)set_job_status(*pool, app.clock.now_unix_ms(), job.id, "failed", "wav_missing");
      continue;
    }
    // Counts the earlier starts only: a row marked with 1 is checked as 1 here, then marked 2
    // before it is spawned.
    const int attempts = recovery_attempts(job.error);
    if (attempts >= kMaxRecoveryAttempts) {
      const std::string last = last_job_error(job.error).value_or("the job never finished");
      log("job " + job.id + " did not finish in " + std::to_string(attempts) + " start-up attempts — marking failed");
      (void)set_job_status(*pool, app.clock.now_unix_ms(), job.id, "failed",
                           "gave up after " + std::to_string(attempts) + " start-up attempts: " + last);
      continue;
    }
    mark_attempt(*pool, app.clock.now_unix_ms(), job, attempts + 1);
    JobContext ctx{.app = app,
                   .mic_wav_path = job.mic_wav_path,
                   .sys_wav_path = job.sys_wav_path,
                   .meeting_id = job.meeting_id,
                   .whisper_model_path = whisper_model_path(*dir),
                   .vad_model_path = vad_model_path(*dir),
                   .language = job.language,
                   .device_id = job.device_id,
                   .recordings_dir = recordings,
                   .job_id = job.id,
                   .pool = pool,
                   .on_capture = std::make_shared<WaitingMeetingEvents>(app.shell),
                   .meeting_claim = nullptr,
                   .stop = {},
                   .account = std::nullopt};
    (void)spawn_transcription_job(std::move(ctx));
  }
}

}  // namespace

// The rows are copied out and the connection is given back on return, before resume_jobs needs
// connections for its own updates.
std::expected<std::vector<TranscriptionJob>, std::string> unfinished_jobs(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  std::optional<db::Error> bad;
  auto rows = db::query_all(**lease, kUnfinishedJobsSql, [&](db::Statement& st) {
    db::StrictRow row(st);
    TranscriptionJob job{row.text(0),     row.text(1), row.text(2), row.text(3), row.opt_text(4),
                         row.opt_text(5), row.text(6), row.text(7), row.text(8), row.opt_text(9)};
    // Keeps the first bad row's error; a single unreadable row makes the whole scan fail, so no
    // job is resumed from a partial list.
    if (row.error() && !bad) bad = row.error();
    return job;
  });
  if (!rows) return std::unexpected(rows.error().message);
  if (bad) return std::unexpected(bad->message);
  return *std::move(rows);
}

void recover_transcription_jobs(state::App& app, std::shared_ptr<db::Pool> pool) {
  if (auto jobs = unfinished_jobs(*pool); !jobs) {
    log("job scan failed: " + jobs.error());
  } else if (!jobs->empty()) {
    log("resuming " + std::to_string(jobs->size()) + " incomplete job(s)");
    resume_jobs(app, pool, *jobs);
  }

  if (app.hooks.pending_summary_scan) app.hooks.pending_summary_scan(app);

  // The clean-up outlives this call: it owns its copy of the path but only refers to the clock, so
  // app must still exist when it runs.
  if (auto dir = app.app_data_dir()) {
    (void)app.runtime.spawn_blocking(
        [recordings = *dir / "recordings", &clock = app.clock] { cleanup_archives(recordings, clock); });
  }
}

}  // namespace orvane::transcribe
