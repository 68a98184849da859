/*
 * Finishes meetings whose row still says 'recording' although no process is recording them any
 * more. The scan copies the rows out first; each meeting is then handled under its recording lock,
 * and its status is read again once the lock is held. Closing a meeting takes its length from the
 * audio files on disk, updates the row and, if there is audio, creates a transcription job without
 * starting it. Whenever ownership is in doubt, the meeting is left as it is.
 */
#include "transcribe/recording_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "capture/recording_lock.h"
#include "capture/wav.h"
#include "db/meeting_finish.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "host/device_id.h"
#include "settings/language.h"
#include "state/meeting_state.h"
#include "transcribe/job.h"
#include "transcribe/models.h"
#include "util/log.h"
#include "util/uuid.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordingMeetingsSql =
    "SELECT id, started_at FROM meetings WHERE status = 'recording' ORDER BY started_at";
constexpr std::string_view kStillRecordingSql = "SELECT COUNT(*) FROM meetings WHERE id = ? AND status = 'recording'";

// Integer division, so it is exact only for a rate that is a multiple of 1000.
constexpr std::uint64_t kSamplesPerMs = capture::kRecordingRate / 1000;

void log(const std::string& line) { util::log_line("[recovery] " + line); }

struct Stranded {
  std::string id;
  std::int64_t started_at = 0;
};

// True means hands off: this process is recording the meeting, or its state could not be read.
bool recording_here(state::App& app, const std::string& id) {
  auto state = app.meeting_state.lock();
  if (!state) return true;  // cannot tell: leave it
  const auto* recording = std::get_if<state::Recording>(&**state);
  return recording && recording->meeting.meeting_id == id;
}

// Asked under the recording lock. A failed lease or query counts as no, so the meeting is not
// finished on uncertain grounds.
bool still_recording(db::Pool& pool, const std::string& id) {
  auto lease = pool.acquire();
  if (!lease) return false;
  return db::query_one(**lease, kStillRecordingSql, [](db::Statement& st) { return st.int64(0); }, id).value_or(0) == 1;
}

// The last write of the file in Unix milliseconds; none when it cannot be read.
std::optional<std::int64_t> last_write_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds and the nanosecond part are joined: 1700 s and 250,000,000 ns give 1,700,250.
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The row is finished first, and only then are files removed or a job made; a failed update
// returns early and leaves the audio in place.
void finish(state::App& app, const std::shared_ptr<db::Pool>& pool, const fs::path& recordings, const Stranded& m, const std::string& device_id) {
  const fs::path mic = recordings / (m.id + "_mic.wav");
  const fs::path sys = recordings / (m.id + "_sys.wav");
  const auto mic_samples = recorded_samples(mic);
  const auto sys_samples = recorded_samples(sys);
  // The longer track sets the length; a track whose size cannot be read counts as 0.
  const std::uint64_t samples = std::max(mic_samples.value_or(0), sys_samples.value_or(0));

  // The duration is the audio on disk (nothing is written while paused); the end is the
  // last write of the files, and never before the audio could have ended.
  const std::uint64_t duration_ms = samples / kSamplesPerMs;
  // With a start at 1,000,000 and 90,000 ms of audio the end is at least 1,090,000. A last write
  // at 1,200,000, after a pause, moves it there; one at 1,050,000 changes nothing.
  std::int64_t ended_at = m.started_at + static_cast<std::int64_t>(duration_ms);
  for (const fs::path& f : {mic, sys})
    if (auto t = last_write_ms(f)) ended_at = std::max(ended_at, *t);

  if (auto r = finish_meeting_row(*pool, m.id, ended_at, duration_ms, device_id, app.clock.now_unix_ms()); !r) {
    log("meeting " + m.id + " could not be finished: " + r.error().message);
    return;
  }
  // Neither track has a whole sample to transcribe. A failed removal is ignored because the row is
  // already finished.
  if (samples == 0) {
    std::error_code ignored;
    fs::remove(mic, ignored);
    fs::remove(sys, ignored);
    log("meeting " + m.id + " was left recording without audio — finished");
    return;
  }

  // The job row alone: the recovery of jobs that follows starts it with the others.
  auto dir = app.app_data_dir();
  if (!dir) return log("meeting " + m.id + " finished, but not queued for transcription: " + dir.error());
  // Both paths are passed even if only one track has audio.
  const transcribe::JobContext ctx{.app = app,
                                   .mic_wav_path = mic,
                                   .sys_wav_path = sys,
                                   .meeting_id = m.id,
                                   .whisper_model_path = transcribe::whisper_model_path(*dir),
                                   .vad_model_path = transcribe::vad_model_path(*dir),
                                   .language = settings::active_language_or_auto(app),
                                   .device_id = device_id,
                                   .recordings_dir = recordings,
                                   .job_id = std::nullopt,
                                   .pool = pool,
                                   .on_capture = nullptr,
                                   .meeting_claim = nullptr,
                                   .stop = {},
                                   .account = std::nullopt};
  if (auto r = transcribe::create_job(ctx, util::uuid_v4()); !r) {
    log("meeting " + m.id + " finished, but its transcription job could not be made: " + r.error());
    return;
  }
  log("meeting " + m.id + " was left recording by a process that is gone — finished from " +
      std::to_string(duration_ms) + " ms of audio on disk and queued for transcription");
}

}  // namespace

// Goes by the file size alone, not by the length fields in the header. 64,000 bytes after the
// header are 16,000 samples, and an incomplete sample at the end is dropped. No value means the
// size could not be read, while 0 means there is no audio.
std::optional<std::uint64_t> recorded_samples(const fs::path& wav) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(wav, ec);
  if (ec) return std::nullopt;
  if (size <= capture::kWavHeaderBytes) return 0;
  return (size - capture::kWavHeaderBytes) / sizeof(float);
}

void recover_recordings(state::App& app, const std::shared_ptr<db::Pool>& pool) {
  std::vector<Stranded> stranded;
  {
    // The lease is confined to this block, because still_recording takes another one from the same
    // pool inside the loop.
    auto lease = pool->acquire();
    if (!lease) return log("recording scan failed: " + lease.error().message);
    auto rows = db::query_all(**lease, kRecordingMeetingsSql,
                              [](db::Statement& st) { return Stranded{st.text(0), st.int64(1)}; });
    if (!rows) return log("recording scan failed: " + rows.error().message);
    stranded = *std::move(rows);
  }
  if (stranded.empty()) return;
  auto dir = app.app_data_dir();
  if (!dir) return log("no app_data_dir: " + dir.error());
  const fs::path recordings = *dir / "recordings";
  const std::string device_id = host::device_id_or_unknown(*dir);

  // A meeting that cannot be handled is skipped with continue, so it does not keep the later ones
  // from being recovered.
  for (const Stranded& m : stranded) {
    if (recording_here(app, m.id)) continue;
    std::error_code ec;
    // The error is not looked at here; the lock attempt on this folder reports its own.
    fs::create_directories(recordings, ec);
    auto lock = capture::RecordingLock::try_acquire(recordings, m.id);
    // Two different outcomes: an error means the lock could not be tried, while an empty result
    // below means another process holds it.
    if (!lock) {
      log("meeting " + m.id + " left alone: its lock cannot be taken (" + lock.error() + ")");
      continue;
    }
    if (!*lock) {
      log("meeting " + m.id + " is still recording in another process — left alone");
      continue;
    }
    // That process may have finished it between the scan and the lock.
    if (still_recording(*pool, m.id)) finish(app, pool, recordings, m, device_id);
    (*lock)->release_and_remove();
  }
}

}  // namespace orvane::transcribe
