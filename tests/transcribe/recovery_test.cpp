// The start-up recovery: unfinished jobs resumed oldest first, a job without its WAV
// failed, a job that never finishes given up after a bounded number of starts, then the
// pending-summary scan and the archive clean-up.
#include "transcribe/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::transcribe {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RecoveryTest : test::TranscriptionFixture {
  std::atomic<int> scans{0};
  std::mutex mutex;
  std::vector<std::string> summaries;
  std::vector<std::string> statuses_at_scan;  // what the scan saw of the jobs

  void SetUp() override {
    test::TranscriptionFixture::SetUp();
    app.hooks.spawn_auto_summary = [this](state::App&, std::string id) {
      std::lock_guard lock(mutex);
      summaries.push_back(std::move(id));
    };
    app.hooks.pending_summary_scan = [this](state::App&) { ++scans; };
  }

  // A meeting with its WAV files and an unfinished job created at `created_at`.
  void unfinished(const std::string& meeting, const std::string& job, std::int64_t created_at) {
    add_meeting(meeting);
    write_tracks(meeting, test::track_with_speech(13, {1}), test::track_with_speech(13, {1}));
    ASSERT_TRUE(create_job(context(meeting), job));
    exec("UPDATE transcription_jobs SET created_at = " + std::to_string(created_at) + " WHERE id = '" + job + "'");
  }
  std::optional<std::string> status(const std::string& job) {
    return text("SELECT status FROM transcription_jobs WHERE id = '" + job + "'");
  }
  std::optional<std::string> error(const std::string& job) {
    return text("SELECT error FROM transcription_jobs WHERE id = '" + job + "'");
  }
  // A job runs voice detection, inference fallbacks and the archive over minutes of audio:
  // on a loaded machine that alone can take more than a minute, so the wait is long.
  template <class Pred>
  bool eventually(Pred pred) {
    for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // An archive file last written `days` days before the clock's time.
  fs::path archive_file(const std::string& name, int days) {
    const fs::path p = recordings() / "archive" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "ogg";
    const auto when = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(clock.now_unix_ms())) -
                      std::chrono::days(days);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
    return p;
  }
};

TEST_F(RecoveryTest, ResumesUnfinishedJobsOldestFirstAndFailsTheOneWithoutItsWav) {
  unfinished("m-1", "j-1", 10);
  unfinished("m-2", "j-2", 20);
  unfinished("m-3", "j-3", 30);
  exec("UPDATE transcription_jobs SET status = 'done' WHERE id = 'j-3'");  // not unfinished
  unfinished("m-4", "j-4", 40);
  fs::remove(wav("m-2", "mic"));
  const fs::path old_archive = archive_file("old_mic.ogg", 31);
  const fs::path fresh_archive = archive_file("fresh_mic.ogg", 1);
  backend_answers();

  auto jobs = unfinished_jobs(*pool());
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, "j-1");
  EXPECT_EQ((*jobs)[2].id, "j-4");

  testing::internal::CaptureStderr();
  recover_transcription_jobs(app, pool());
  EXPECT_EQ(scans.load(), 1);
  ASSERT_TRUE(eventually([&] { return status("j-1") == "done" && status("j-4") == "done"; }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(old_archive); }));
  const std::string log = testing::internal::GetCapturedStderr();

  const auto resuming = log.find("[transcribe/recovery] resuming 3 incomplete job(s)\n");
  const auto missing = log.find("[transcribe/recovery] job j-2 WAV missing — marking failed\n");
  ASSERT_NE(resuming, std::string::npos) << log;
  ASSERT_NE(missing, std::string::npos) << log;
  EXPECT_LT(resuming, missing);
  EXPECT_EQ(status("j-2"), "failed");
  EXPECT_EQ(error("j-2"), "wav_missing");
  EXPECT_EQ(error("j-1"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm-1'"), 4);
  EXPECT_TRUE(fs::exists(fresh_archive));
  // Resumed jobs have no page to tell, yet their meetings get the automatic summary.
  EXPECT_TRUE(page->messages().empty());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return summaries.size() == 2;
  }));
}

TEST_F(RecoveryTest, ARestartedJobUploadsOnlyTheChunksItHadNotCached) {
  // Two chunks per track (speech at 2 and 62 s); the models folder holds the
  // voice-activity model, so both runs plan the same chunks.
  fs::create_directories(data_dir() / "models");
  fs::copy_file(test::kVadModel, data_dir() / "models" / "ggml-silero-v5.1.2.bin");
  add_meeting("m-1");
  const auto track = test::track_with_speech(75, {2, 62});
  write_tracks("m-1", track, track);
  auto ctx = context("m-1", "j-1", /*with_channel=*/false);
  ctx.vad_model_path = data_dir() / "models" / "ggml-silero-v5.1.2.bin";

  // The first run gets one chunk through before the cloud refuses, and cannot fall back
  // (no whisper model): the job is left unfinished, as after a crash.
  answer_limit = 1;
  backend_answers();
  run_transcription_job(ctx);
  ASSERT_EQ(status("j-1"), "processing");
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_chunk_results WHERE job_id = 'j-1'"), 1);

  // The next start resumes it: only the three chunks without a cached result are sent.
  answer_limit = 1'000'000;
  recover_transcription_jobs(app, pool());
  ASSERT_TRUE(eventually([&] { return status("j-1") == "done"; }));
  EXPECT_EQ(uploads(), 4u + 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_chunk_results WHERE job_id = 'j-1'"), 4);
  // Two segments for each of the two system chunks, kept or filtered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm-1' AND speaker = 'them'"), 4);
}

TEST_F(RecoveryTest, AJobWaitingForTheModelSurvivesEveryStartAndFinishesOnceItCanBeFetched) {
  // Every start finds the cloud unreachable and the whisper model not downloadable: the
  // job waits, which is no failed attempt, however often the program starts.
  unfinished("m-1", "j-1", 10);
  backend_at_capacity();
  const auto model_requests = [&] { return auth.server.requests("GET", "/models/ggml-small.en-q5_1.bin").size(); };
  for (int start = 1; start <= kMaxRecoveryAttempts + 2; ++start) {
    recover_transcription_jobs(app, pool());
    // Both tracks have asked for the model, and the run has let go of the meeting.
    ASSERT_TRUE(eventually([&] { return model_requests() == 2u * start; }));
    ASSERT_TRUE(eventually([&] { return try_claim_meeting_run("m-1") != nullptr; }));
    EXPECT_EQ(status("j-1"), "processing");
    EXPECT_EQ(recovery_attempts(error("j-1")), 0) << error("j-1").value_or("null");
    EXPECT_THAT(error("j-1").value_or(""), HasSubstr(kWhisperModelMissing));
  }
  EXPECT_TRUE(fs::exists(wav("m-1", "mic")));
  EXPECT_TRUE(fs::exists(wav("m-1", "sys")));
  // Whatever page is open was told, at each start, that the meeting waits.
  const auto told = [&](std::string_view type) {
    return std::ranges::count_if(shell.events(), [&](const auto& e) {
      return e.event == "capture-event" && e.payload.find(type) != std::string::npos &&
             e.payload.find("m-1") != std::string::npos;
    });
  };
  EXPECT_EQ(told("TranscriptProcessing"), kMaxRecoveryAttempts + 2);

  // The network is back: the next start transcribes both tracks in full.
  backend_answers();
  recover_transcription_jobs(app, pool());
  ASSERT_TRUE(eventually([&] { return status("j-1") == "done"; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm-1' AND speaker = 'you'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm-1' AND speaker = 'them'"), 2);
  EXPECT_FALSE(fs::exists(wav("m-1", "mic")));
  EXPECT_EQ(told("TranscriptReady"), 1);
}

TEST_F(RecoveryTest, AStartThatNeverRecordedAnOutcomeCountsToo) {
  // Three earlier starts ended with the program (a crash): only their marks are left.
  unfinished("m-1", "j-1", 10);
  exec("UPDATE transcription_jobs SET error = 'recovery attempt 3' WHERE id = 'j-1'");
  unfinished("m-2", "j-2", 20);
  exec("UPDATE transcription_jobs SET error = 'recovery attempt 1' WHERE id = 'j-2'");
  backend_answers();
  recover_transcription_jobs(app, pool());

  EXPECT_EQ(status("j-1"), "failed");
  EXPECT_EQ(error("j-1"), "gave up after 3 start-up attempts: the job never finished");
  ASSERT_TRUE(eventually([&] { return status("j-2") == "done"; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm-1'"), 0);
}

TEST_F(RecoveryTest, AFailedScanStillRunsTheSummaryScanAndTheCleanUp) {
  exec("DROP TABLE transcription_chunk_results");
  exec("DROP TABLE transcription_jobs");
  const fs::path old_archive = archive_file("old_sys.ogg", 31);
  testing::internal::CaptureStderr();
  recover_transcription_jobs(app, pool());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[transcribe/recovery] job scan failed: error returned from database: (code: 1) no such table: transcription_jobs"));
  EXPECT_EQ(scans.load(), 1);
  EXPECT_TRUE(eventually([&] { return !fs::exists(old_archive); }));
}

TEST_F(RecoveryTest, WithoutTheDataFolderNoJobIsTouchedAndNothingIsCleanedUp) {
  unfinished("m-1", "j-1", 10);
  const fs::path old_archive = archive_file("old_mic.ogg", 31);
  app.app_data_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("HOME not set")); };
  testing::internal::CaptureStderr();
  recover_transcription_jobs(app, pool());
  rt.shutdown();  // whatever was started has ended
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[transcribe/recovery] no app_data_dir: HOME not set"));
  EXPECT_EQ(status("j-1"), "processing");
  EXPECT_EQ(error("j-1"), std::nullopt);
  EXPECT_EQ(scans.load(), 1);
  EXPECT_TRUE(fs::exists(old_archive));
}

}  // namespace
}  // namespace orvane::transcribe
