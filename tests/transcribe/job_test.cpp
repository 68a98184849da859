// The transcription job around the meeting transcription: its row, its events, the
// automatic summary, the failures that end it and the ones that keep the recording for a
// later start; and the stop's hand-over.
#include "transcribe/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "db/local_work.h"
#include "net/transfer.h"

#include "transcribe/meeting_transcription.h"
#include "transcribe/recording_recovery.h"
#include "transcribe/recovery.h"
#include "transcribe/startup.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::transcribe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct JobTest : test::TranscriptionFixture {
  const std::string meeting = "m-1";
  std::vector<std::string> summaries;  // meetings whose summary was started
  std::mutex summaries_mutex;

  void SetUp() override {
    test::TranscriptionFixture::SetUp();
    add_meeting(meeting);
    write_tracks(meeting, test::track_with_speech(13, {1}), test::track_with_speech(13, {1}));
    app.hooks.spawn_auto_summary = [this](state::App&, std::string id) {
      std::lock_guard lock(summaries_mutex);
      summaries.push_back(std::move(id));
    };
  }
  std::vector<std::string> started_summaries() {
    std::lock_guard lock(summaries_mutex);
    return summaries;
  }
  // Waits until the job row has `status`.
  bool wait_status(const std::string& job_id, const std::string& status) {
    for (auto until = std::chrono::steady_clock::now() + test::kTranscriptionWait; std::chrono::steady_clock::now() < until;) {
      if (text("SELECT status FROM transcription_jobs WHERE id = '" + job_id + "'") == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(JobTest, ASuccessfulJobIsRecordedReportsInOrderAndStartsTheSummary) {
  backend_answers();
  run_transcription_job(context(meeting));

  const auto types = page->types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "TranscriptProcessing");
  EXPECT_EQ(types.back(), "TranscriptReady");
  EXPECT_EQ(std::ranges::count(types, "TranscriptSegment"), 4);
  EXPECT_EQ(page->of_type("TranscriptReady")[0].at("data").at("meetingId"), meeting);
  EXPECT_THAT(started_summaries(), ElementsAre(meeting));

  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE meeting_id = 'm-1' AND status = 'done' "
                  "AND error IS NULL AND language = 'auto' AND device_id = 'dev-1'"),
            1);
  const auto id = text("SELECT id FROM transcription_jobs").value();
  EXPECT_EQ(id.size(), 36u);  // a new version 4 UUID
  EXPECT_EQ(id[14], '4');
}

TEST_F(JobTest, AResumedJobKeepsItsRowSendsNothingAndStillStartsTheSummary) {
  ASSERT_TRUE(create_job(context(meeting), "job-1"));
  exec("UPDATE transcription_jobs SET created_at = 42 WHERE id = 'job-1'");
  backend_answers();
  run_transcription_job(context(meeting, "job-1", /*with_channel=*/false));

  EXPECT_TRUE(page->messages().empty());
  EXPECT_EQ(count("SELECT created_at FROM transcription_jobs WHERE id = 'job-1'"), 42);
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "done");
  EXPECT_THAT(started_summaries(), ElementsAre(meeting));
}

TEST_F(JobTest, AFailedJobKeepsTheBareErrorAndThePageGetsItWithItsPrefix) {
  std::filesystem::remove(wav(meeting, "mic"));
  backend_answers();
  run_transcription_job(context(meeting, "job-1"));

  const auto error = text("SELECT error FROM transcription_jobs WHERE id = 'job-1'").value_or("");
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(error.starts_with("Transcription failed"));
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "failed");
  EXPECT_THAT(page->types(), ElementsAre("TranscriptProcessing", "TranscriptError"));
  EXPECT_EQ(page->of_type("TranscriptError")[0].at("data").at("message"), "Transcription failed: " + error);
  EXPECT_TRUE(started_summaries().empty());
}

TEST_F(JobTest, AJobWhoseRowCannotBeWrittenStillMakesTheTranscript) {
  exec("CREATE TRIGGER refuse_job BEFORE INSERT ON transcription_jobs BEGIN SELECT RAISE(ABORT, 'full'); END");
  backend_answers();
  testing::internal::CaptureStderr();
  run_transcription_job(context(meeting));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[transcribe/worker] create_job failed (continuing): error returned from database: (code: 1811) full"));
  EXPECT_THAT(log, HasSubstr("[transcribe/worker] persist chunk 0 failed: "));  // no job row to refer to
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 4);
  EXPECT_EQ(page->types().back(), "TranscriptReady");
  EXPECT_THAT(started_summaries(), ElementsAre(meeting));
}

TEST_F(JobTest, AMissingModelKeepsTheRecordingAndALaterStartFinishesIt) {
  // The cloud is busy and the whisper model could not be downloaded.
  backend_at_capacity();
  run_transcription_job(context(meeting, std::nullopt));
  const auto id = text("SELECT id FROM transcription_jobs").value();

  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = '" + id + "'"), "processing");
  EXPECT_THAT(text("SELECT error FROM transcription_jobs").value_or(""), HasSubstr(kWhisperModelMissing));
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
  const auto message = page->of_type("TranscriptError").at(0).at("data").at("message").get<std::string>();
  EXPECT_THAT(message, HasSubstr("Transcription failed: whisper model not available"));
  EXPECT_THAT(message, HasSubstr("resumes at the next start"));
  EXPECT_TRUE(started_summaries().empty());

  // The next start: the cloud answers again and the recovery finishes the job.
  backend_answers();
  recover_transcription_jobs(app, pool());
  ASSERT_TRUE(wait_status(id, "done"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE filtered = 0"), 4);
  EXPECT_FALSE(std::filesystem::exists(wav(meeting, "mic")));
}

// Whether a failed job leaves its recording for the next start is told to the page in
// `kept`: exactly when the job row stays 'processing', which the next start takes up.
struct JobFailure {
  const char* name;
  const char* sql;        // what the database refuses
  bool corrupt_mic;       // the microphone file cannot be read
  const char* status;     // the job row afterwards
  bool kept;
};

// Names the case in gtest's messages, which would otherwise print the struct's bytes.
void PrintTo(const JobFailure& c, std::ostream* os) { *os << c.name; }

struct JobFailureTest : JobTest, ::testing::WithParamInterface<JobFailure> {};

TEST_P(JobFailureTest, ThePageIsToldWhetherTheRecordingIsKeptForTheNextStart) {
  const JobFailure& c = GetParam();
  if (c.sql[0] != '\0') exec(c.sql);
  if (c.corrupt_mic) std::ofstream(wav(meeting, "mic"), std::ios::trunc) << "not a wave file";
  backend_answers();
  run_transcription_job(context(meeting, "job-1"));

  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), c.status);
  ASSERT_EQ(page->of_type("TranscriptError").size(), 1u) << ::testing::PrintToString(page->types());
  const auto data = page->of_type("TranscriptError")[0].at("data");
  EXPECT_EQ(data.at("kept"), c.kept) << data.dump();
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
  EXPECT_TRUE(started_summaries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, JobFailureTest,
    ::testing::Values(
        JobFailure{"AnUnreadableRecording", "", true, "failed", false},
        JobFailure{"AFullDiskRefusesTheTranscript",
                   "CREATE TRIGGER full BEFORE INSERT ON transcript_chunks "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                   false, "processing", true},
        JobFailure{"TheFailedMarkIsRefused",
                   "CREATE TRIGGER full BEFORE UPDATE ON transcription_jobs WHEN NEW.status = 'failed' "
                   "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                   true, "processing", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A transcript the full disk refused is made by the next start, once there is room.
TEST_F(JobTest, AFullDiskKeepsTheRecordingAndALaterStartFinishesIt) {
  exec("CREATE TRIGGER full BEFORE INSERT ON transcript_chunks "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  backend_answers();
  run_transcription_job(context(meeting, "job-1"));
  const auto message = page->of_type("TranscriptError").at(0).at("data").at("message").get<std::string>();
  EXPECT_THAT(message, HasSubstr("database or disk is full"));
  EXPECT_THAT(message, HasSubstr("resumes at the next start"));

  exec("DROP TRIGGER full");
  recover_transcription_jobs(app, pool());
  ASSERT_TRUE(wait_status("job-1", "done"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE filtered = 0"), 4);
}

TEST_F(JobTest, TheStopStartsTheJobAndAnswersSuccessWhenTheModelDownloadFails) {
  std::ofstream(data_dir() / "language.txt") << " pt\n";
  backend_answers();  // the model host has no files: every download gets 404
  testing::internal::CaptureStderr();
  auto answer = start_job_after_stop(app, StoppedMeeting{meeting, wav(meeting, "mic"), wav(meeting, "sys"), "dev-9",
                                                         page});
  ASSERT_TRUE(page->wait_for("TranscriptReady"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answer.has_value()) << answer.error();  // the cloud needed no model
  EXPECT_THAT(log, HasSubstr("[model] download before transcription failed: Model download failed: "));
  EXPECT_TRUE(page->of_type("TranscriptError").empty());

  ASSERT_TRUE(jobs_ended(meeting));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE status = 'done' AND language = 'pt' "
                  "AND device_id = 'dev-9'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE filtered = 0"), 4);
}

// The user stops the meeting and quits at once: the runtime is shutting down before the
// job can start, and the meeting is already 'done'. The recording still waits for its
// transcript (the account checks count it), and the next start transcribes it.
TEST_F(JobTest, AStopWhoseJobCannotStartBeforeTheQuitIsTranscribedAtTheNextStart) {
  std::ofstream(data_dir() / "language.txt") << " pt\n";
  rt.shutdown();
  auto answer = start_job_after_stop(app, StoppedMeeting{meeting, wav(meeting, "mic"), wav(meeting, "sys"), "dev-9",
                                                         page, auth::account_generation(app.session_file)});
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), HasSubstr("the program is shutting down"));
  EXPECT_TRUE(page->messages().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE meeting_id = 'm-1' AND status = 'processing' "
                  "AND language = 'pt' AND device_id = 'dev-9'"),
            1);
  {
    auto lease = pool()->acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(db::count_recordings_to_transcribe(**lease).value_or(-1), 1);
  }

  // The next start, on the same data: both recoveries run as the setup hook starts them.
  runtime::Runtime next_rt{{.task_threads = 4, .blocking_threads = 2}};
  state::App next{.shell = shell, .runtime = next_rt, .clock = clock, .app_data_dir = app.app_data_dir};
  next.pool.store(pool());
  next.session_file = app.session_file;
  next.addresses = app.addresses;
  next.hooks.spawn_auto_summary = app.hooks.spawn_auto_summary;
  backend_answers();
  start_transcription_recovery(next, recover_recordings);
  ASSERT_TRUE(wait_status(text("SELECT id FROM transcription_jobs WHERE meeting_id = 'm-1'").value_or(""), "done"))
      << "the recording was never transcribed";
  next_rt.shutdown();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm-1' AND filtered = 0"), 4);
  EXPECT_THAT(started_summaries(), ElementsAre(meeting));
}

TEST_F(JobTest, AJobCutShortByShutdownIsLeftForTheNextStart) {
  ASSERT_TRUE(create_job(context(meeting), "job-1"));
  exec("UPDATE transcription_jobs SET error = 'recovery attempt 2' WHERE id = 'job-1'");
  backend_answers();
  auto busy = try_claim_meeting_run(meeting);  // another run of the meeting holds it
  ASSERT_TRUE(spawn_transcription_job(context(meeting, "job-1")));
  ASSERT_TRUE(page->wait_for("TranscriptProcessing"));
  rt.shutdown();

  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "processing");
  EXPECT_EQ(text("SELECT error FROM transcription_jobs WHERE id = 'job-1'"), std::nullopt);  // not a failure
  EXPECT_THAT(page->types(), ElementsAre("TranscriptProcessing"));
  EXPECT_EQ(uploads(), 0u);
}

// The program's end gives every request up (net::cancel_all_requests) and then shuts the
// runtime down; a job whose uploads stall must not hold that end up, nor take the
// given-up uploads for a cloud failure: nothing runs locally, nothing is marked, and the
// job waits for the next start as a crash would leave it.
struct QuitCase {
  const char* name;
  bool then_shutdown;   // false: the job runs without a stop token, so only the cancel ends it
  bool refresh_stalls;  // the uploads are refused (401) and the session refresh stalls instead
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

// A JobTest world of the child's own, set up outside the test runner.
struct StalledUploadWorld : JobTest {
  void TestBody() override {}
};

// Runs in a child process (cancelling every request is for good) and ends it: code 0
// when everything held, else 1 with what did not on stderr.
[[noreturn]] void give_up_stalled_uploads(const QuitCase& c) {
  bool capturing = false;  // the log goes to gtest's capture, not to the parent
  const auto fail_now = [&capturing](const std::string& why) {
    if (capturing) (void)testing::internal::GetCapturedStderr();
    std::cerr << why << std::endl;
    ::_exit(1);
  };
  std::vector<std::string> problems;
  {
    StalledUploadWorld w;
    w.SetUp();
    if (::testing::Test::HasFatalFailure()) fail_now("the world could not be set up");
    // Far longer than the wait below, far shorter than the requests' time limits.
    const fakes::FakeReply stall{.status = 200, .body = "{}", .delay = 120s};
    if (c.refresh_stalls) {
      w.auth.server.reply("POST", test::kTranscribePath, fakes::FakeReply{401, "{}"});
      w.auth.server.reply("POST", "/v1/token", stall);
    } else {
      w.auth.server.reply("POST", test::kTranscribePath, stall);
    }
    const auto stalled = [&] {
      return c.refresh_stalls ? !w.auth.server.requests("POST", "/v1/token").empty() : w.uploads() >= 2;
    };
    testing::internal::CaptureStderr();
    capturing = true;

    std::future<void> job;
    if (c.then_shutdown) {
      if (!spawn_transcription_job(w.context(w.meeting, "job-1"))) fail_now("the job did not start");
    } else {
      job = std::async(std::launch::async, [&w] { run_transcription_job(w.context(w.meeting, "job-1")); });
    }
    for (auto until = std::chrono::steady_clock::now() + 60s; !stalled();) {
      if (std::chrono::steady_clock::now() >= until) fail_now("the stalled requests never arrived");
      std::this_thread::sleep_for(10ms);
    }

    net::cancel_all_requests();
    const auto cancelled_at = std::chrono::steady_clock::now();
    if (c.then_shutdown) job = std::async(std::launch::async, [&w] { w.rt.shutdown(); });
    if (job.wait_for(30s) != std::future_status::ready) {
      fail_now("the job still ran 30 s after its requests were given up");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           cancelled_at);
    const std::string log = testing::internal::GetCapturedStderr();
    capturing = false;
    std::cerr << "the job ended " << took.count() << " ms after the cancel" << std::endl;

    const auto expect = [&problems](bool held, const std::string& what) {
      if (!held) problems.push_back(what);
    };
    expect(w.text("SELECT status FROM transcription_jobs WHERE id = 'job-1'") == "processing",
           "the job is no longer 'processing'");
    expect(w.text("SELECT error FROM transcription_jobs WHERE id = 'job-1'") == std::nullopt,
           "the job noted an error: " + w.text("SELECT error FROM transcription_jobs").value_or(""));
    const auto waiting = unfinished_jobs(*w.pool());
    expect(waiting && waiting->size() == 1 && waiting->front().id == "job-1",
           "the start-up recovery does not find the job");
    expect(std::filesystem::exists(w.wav(w.meeting, "mic")) && std::filesystem::exists(w.wav(w.meeting, "sys")),
           "a recording file is gone");
    expect(w.count("SELECT COUNT(*) FROM transcription_chunk_results") == 0, "a given-up chunk was cached");
    expect(w.count("SELECT COUNT(*) FROM transcript_chunks") == 0, "a transcript was stored");
    const auto types = w.page->types();
    expect(types == std::vector<std::string>{"TranscriptProcessing"},
           "the page heard more than that the job began: " + ::testing::PrintToString(types));
    expect(log.find("falling back to local whisper") == std::string::npos, "the chunks went to local whisper");
    expect(log.find("given up: the program is ending") != std::string::npos, "no upload says it was given up");
    w.TearDown();
  }
  for (const auto& p : problems) std::cerr << p << std::endl;
  ::_exit(problems.empty() ? 0 : 1);
}

struct QuitTest : ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitTest, GivenUpRequestsEndTheJobAtOnceAndLeaveItForTheNextStart) {
  // A fresh process runs the body: the fake server's threads do not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(give_up_stalled_uploads(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Quit, QuitTest,
                         ::testing::Values(QuitCase{"ThenTheRuntimeShutsDown", true, false},
                                           QuitCase{"WithoutAStopOfTheJob", false, false},
                                           QuitCase{"WhileTheSessionIsRefreshed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JobStatus, UpdatesTheRowAndTakesAMissingRowForSuccess) {
  test::TestDir dir;
  auto pool = db::open_database(dir.url()).value();
  {
    auto lease = pool->acquire();
    ASSERT_TRUE((*lease)->exec("INSERT INTO transcription_jobs (id, meeting_id, mic_wav_path, sys_wav_path, "
                               "language, device_id, created_at, updated_at) VALUES ('j', 'm', 'a', 'b', 'auto', "
                               "'d', 1, 1)"));
  }
  ASSERT_TRUE(set_job_status(*pool, 99, "j", "failed", "wav_missing"));
  EXPECT_TRUE(set_job_status(*pool, 100, "nobody", "done", std::nullopt));
  auto lease = pool->acquire();
  auto row = db::query_one(
      **lease, "SELECT status, error, updated_at FROM transcription_jobs WHERE id = 'j'",
      [](db::Statement& s) { return s.text(0) + " " + s.text(1) + " " + std::to_string(s.int64(2)); });
  EXPECT_EQ(row.value(), "failed wav_missing 99");
}

TEST(AttemptMarks, CountStartsAndKeepTheLastError) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt error;
    int attempts;
    Opt last;
  };
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt},
      {"whisper model not available (x)", 0, "whisper model not available (x)"},
      {"recovery attempt 2", 2, std::nullopt},
      {"recovery attempt 3: whisper model not available (x)", 3, "whisper model not available (x)"},
      {"recovery attempt x", 0, "recovery attempt x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovery_attempts(c.error), c.attempts) << c.error.value_or("null");
    EXPECT_EQ(last_job_error(c.error), c.last) << c.error.value_or("null");
  }
  EXPECT_EQ(recovery_attempt_mark(3), "recovery attempt 3");
}

}  // namespace
}  // namespace orvane::transcribe
