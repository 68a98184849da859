// The start-up recovery of recordings left 'recording' by a process that is gone: finished
// from the audio on disk and handed to transcription, finished with no audio when the files
// are gone, and left alone while another process holds the recording's lock.
#include "transcribe/recording_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "capture/recording_lock.h"
#include "capture/wav.h"
#include "transcribe/recovery.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Plants a meeting row still marked 'recording' and hand-written WAV files, runs
// recover_recordings on them, and reads the outcome back from the database and the disk. The tests
// cover different amounts of audio on disk, a recording whose lock is held, and the hand-over to
// transcription. In that last case recover_recordings has to run before
// recover_transcription_jobs, because it creates the job that the second call picks up.
struct RecordingRecoveryTest : test::TranscriptionFixture {
  const std::string id = "m-crashed";
  const std::int64_t started_at = test::kT0 - 600'000;

  void add_recording() {
    exec("INSERT INTO meetings (id, started_at, status, device_id, client_updated_at) VALUES ('" + id + "', " +
         std::to_string(started_at) + ", 'recording', 'dev-1', 1)");
  }
  // A recording file as a killed recorder leaves it: the header counts only the samples of
  // its last refresh, the file holds `seconds` of them.
  void recording_file(const std::string& track, double seconds, double header_seconds) {
    fs::create_directories(recordings());
    // The header takes a size in bytes: samples at 16 kHz times 4 bytes per float. The cast cuts
    // to whole samples before the multiplication, so the size stays a multiple of 4. For 11.6 s
    // that is about 742,400 bytes, while a 12.5 s track puts 800,000 bytes behind the header.
    const auto header = capture::recording_wav_header(static_cast<std::uint64_t>(header_seconds * 16000) * 4);
    std::ofstream out(wav(id, track), std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    const auto samples = test::track_with_speech(seconds, {0.5});
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  std::int64_t meeting_int(const std::string& column) {
    return count("SELECT " + column + " FROM meetings WHERE id = '" + id + "'");
  }
};

// Each case rebuilds the same meeting with other files on disk and expects it to end as 'done',
// whether or not there was audio to transcribe.
TEST_F(RecordingRecoveryTest, FinishesAStrandedRecordingAsAStopWould) {
  struct Case {
    const char* what;
    std::optional<double> mic_seconds, sys_seconds;  // none: no file
    std::int64_t duration_ms;
    bool job;
  };
  // The expected duration is that of the longer track, measured by the audio and not by the
  // header: 12.5 s and 12.25 s give 12,500 ms, although the microphone's header speaks of 11.6 s.
  const Case cases[] = {
      {"both files, the header behind the audio", 12.5, 12.25, 12'500, true},
      {"only the microphone's file", 3.0, std::nullopt, 3'000, true},
      {"files gone", std::nullopt, std::nullopt, 0, false},
      {"files with no audio yet", 0.0, 0.0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one meeting id, so rows left by the previous case would upset the counts
    // below.
    exec("DELETE FROM transcription_jobs");
    exec("DELETE FROM sync_queue");
    exec("DELETE FROM meetings");
    add_recording();
    // The header lags 0.9 s behind the audio. The clamp keeps the case with 0.0 s from turning a
    // negative number into an unsigned size.
    if (c.mic_seconds) recording_file("mic", *c.mic_seconds, std::max(0.0, *c.mic_seconds - 0.9));
    if (c.sys_seconds) recording_file("sys", *c.sys_seconds, std::max(0.0, *c.sys_seconds - 0.9));

    recover_recordings(app, pool());

    EXPECT_EQ(text("SELECT status FROM meetings WHERE id = '" + id + "'"), "done");
    EXPECT_EQ(meeting_int("duration_ms"), c.duration_ms);
    EXPECT_GE(meeting_int("ended_at"), started_at + c.duration_ms);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE op = 'update' AND table_name = 'meetings' AND row_id = '" +
                    id + "' AND payload_json LIKE '%\"status\":\"done\"%'"),
              1);
    // recover_recordings only queues the job, so it is still 'processing' here; without audio
    // there must be no job at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE meeting_id = '" + id +
                    "' AND status = 'processing' AND mic_wav_path = '" + wav(id, "mic").string() + "'"),
              c.job ? 1 : 0);
    // The WAV file has to outlive the recovery when a job will read it; a file holding only a
    // header is deleted.
    EXPECT_EQ(fs::exists(wav(id, "mic")), c.job);
    EXPECT_FALSE(fs::exists(capture::recording_lock_path(recordings(), id)));
    // A system track left from the first case would turn the second into a case with both files.
    // Removing a file that does not exist is no error.
    fs::remove(wav(id, "mic"));
    fs::remove(wav(id, "sys"));
  }
}

TEST_F(RecordingRecoveryTest, ARecordingWhoseLockIsHeldIsLeftAlone) {
  add_recording();
  recording_file("mic", 5.0, 4.0);
  recording_file("sys", 5.0, 4.0);
  // Another open of the lock file holds it, as a recorder still running would.
  auto held = capture::RecordingLock::try_acquire(recordings(), id);
  // The outer value says that the attempt worked, the inner one that the lock was obtained. A lock
  // held elsewhere is therefore a success with nothing inside, as `second` shows.
  ASSERT_TRUE(held && *held);
  auto second = capture::RecordingLock::try_acquire(recordings(), id);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  testing::internal::CaptureStderr();
  recover_recordings(app, pool());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[recovery] meeting m-crashed is still recording in another process — left alone"));
  EXPECT_EQ(text("SELECT status FROM meetings WHERE id = '" + id + "'"), "recording");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs"), 0);
  // All 80,000 samples are still counted, although the header speaks of 4 s, so the skipped
  // recording kept its audio.
  EXPECT_EQ(recorded_samples(wav(id, "mic")), std::optional<std::uint64_t>(5 * 16000));

  // The holder ends (the system drops its lock): the next start finishes it.
  held->reset();
  // The same call now finds the lock free, which shows that the earlier skip left nothing behind
  // that blocks a later recovery.
  recover_recordings(app, pool());
  EXPECT_EQ(text("SELECT status FROM meetings WHERE id = '" + id + "'"), "done");
}

TEST_F(RecordingRecoveryTest, TheRecoveredRecordingIsTranscribedByTheJobRecoveryThatFollows) {
  add_recording();
  recording_file("mic", 13.0, 12.1);
  recording_file("sys", 13.0, 12.1);
  backend_answers();
  recover_recordings(app, pool());
  transcribe::recover_transcription_jobs(app, pool());
  // The job finishes in the background, so its row is polled. A timeout just leaves the loop, and
  // the expectation after it reports the failure.
  for (auto until = std::chrono::steady_clock::now() + test::kTranscriptionWait;
       count("SELECT COUNT(*) FROM transcription_jobs WHERE status = 'done'") != 1 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE status = 'done'"), 1);
  EXPECT_GT(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = '" + id + "' AND speaker = 'you'"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = '" + id + "' AND speaker = 'them'"), 0);
  // Checked only after the job is 'done', since the transcription reads these files until then.
  EXPECT_FALSE(fs::exists(wav(id, "mic")));
  EXPECT_FALSE(fs::exists(wav(id, "sys")));
}

}  // namespace
}  // namespace orvane::transcribe
