// Start-up recovery of transcription jobs: every job that an earlier run of the program
// left 'processing' (it ended or crashed while the job ran) is started again under its
// own identifier, so the chunk results it had cached are reused; a job whose microphone
// WAV file is gone is marked failed. Then recent meetings without a summary are
// summarised, and last the archive files older than 30 days are removed.
//
// Each start counts as an attempt of the job (noted in its row before the job starts, so
// a run that crashes the program counts too; a run that ends waiting for the model or the
// network gives it back). A job that has not finished after kMaxRecoveryAttempts starts
// is marked 'failed' instead of being started once more: a recording that brings the
// program down is not retried forever. A resumed job tells whatever page is open, on
// "capture-event", that its meeting waits for transcription, and then how that ended.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_fwd.h"

namespace orvane::db {
class Pool;
}

namespace orvane::transcribe {

// One unfinished job as the scan reads it.
struct TranscriptionJob {
  std::string id;
  std::string meeting_id;
  std::string mic_wav_path;
  std::string sys_wav_path;
  std::optional<std::string> mic_archive_path;
  std::optional<std::string> sys_archive_path;
  std::string language;
  std::string device_id;
  std::string status;
  std::optional<std::string> error;  // holds the attempt mark
};

// The 'processing' jobs, oldest first.
std::expected<std::vector<TranscriptionJob>, std::string> unfinished_jobs(db::Pool& pool);

// The task body; returns once the pending-summary scan has ended. The restarted jobs and
// the archive clean-up go on in the background.
void recover_transcription_jobs(state::App& app, std::shared_ptr<db::Pool> pool);

}  // namespace orvane::transcribe
