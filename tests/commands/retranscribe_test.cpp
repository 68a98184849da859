// retranscribe_meeting through the dispatcher: the archive of the meeting's newest
// archived job decoded back into its WAV files and a new job on the command's channel;
// the refusals when there is no archive to use or the meeting is being transcribed.
#include "commands/retranscribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "lib/dispatcher.h"
#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::commands {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RetranscribeTest : test::TranscriptionFixture {
  const std::string meeting = "m-1";
  std::shared_ptr<test::PageChannel> second_page = std::make_shared<test::PageChannel>();

  void SetUp() override {
    test::TranscriptionFixture::SetUp();
    register_transcription_commands(app.commands);
    add_meeting(meeting);
  }

  ipc::Reply call(const std::string& meeting_id) {
    auto args = json::parse_value(R"({"meetingId":")" + meeting_id + R"(","onCapture":"__CHANNEL__:2"})");
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    auto resolve = [this](std::int64_t id) -> ipc::ChannelPtr { return id == 2 ? second_page : nullptr; };
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{"retranscribe_meeting", *args, "main", resolve},
                                    [promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    if (answer.wait_for(test::kTranscriptionWait) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }

  // A first transcription of the meeting, which leaves its archives and no WAV files.
  void transcribe_once() {
    write_tracks(meeting, test::track_with_speech(13, {1}), test::track_with_speech(13, {1}));
    backend_answers();
    transcribe::run_transcription_job(context(meeting));
    ASSERT_EQ(page->types().back(), "TranscriptReady");
    ASSERT_FALSE(fs::exists(wav(meeting, "mic")));
  }
  fs::path archive(const std::string& track) { return recordings() / "archive" / (meeting + "_" + track + ".ogg"); }
  void job_row(const std::string& id, std::int64_t created_at, const std::string& mic, const std::string& sys) {
    exec("INSERT INTO transcription_jobs (id, meeting_id, mic_wav_path, sys_wav_path, mic_archive_path, "
         "sys_archive_path, language, device_id, status, created_at, updated_at) VALUES ('" +
         id + "', 'm-1', 'a', 'b', " + mic + ", " + sys + ", 'auto', 'd', 'done', " + std::to_string(created_at) +
         ", 0)");
  }
};

TEST_F(RetranscribeTest, RestoresTheNewestArchiveAndTranscribesItAgainOnTheCommandsChannel) {
  transcribe_once();
  // An older job whose archive is long gone must not be the one used.
  job_row("old", 1, "'/nowhere/m-1_mic.ogg'", "'/nowhere/m-1_sys.ogg'");
  EXPECT_EQ(call(meeting), ipc::Reply("null"));

  ASSERT_TRUE(second_page->wait_for("TranscriptReady"));
  ASSERT_TRUE(jobs_ended(meeting));
  EXPECT_EQ(second_page->types().front(), "TranscriptProcessing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE status = 'done' AND mic_archive_path IS NOT NULL"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE filtered = 0"), 4);  // replaced, not added
  EXPECT_EQ(uploads(), 4u);
  EXPECT_TRUE(fs::exists(archive("mic")));  // written anew
  EXPECT_FALSE(fs::exists(wav(meeting, "mic")));
}

TEST_F(RetranscribeTest, AMissingSystemArchiveLeavesTheMicrophoneAlone) {
  transcribe_once();
  fs::remove(archive("sys"));
  EXPECT_EQ(call(meeting), ipc::Reply("null"));
  ASSERT_TRUE(second_page->wait_for("TranscriptReady"));
  auto lease = pool()->acquire();
  auto speakers = db::query_all(**lease, "SELECT DISTINCT speaker FROM transcript_chunks WHERE filtered = 0",
                                [](db::Statement& s) { return s.text(0); });
  EXPECT_THAT(speakers.value(), ElementsAre("you"));
}

TEST_F(RetranscribeTest, AFailedJobsKeptRecordingIsTranscribedFromItsWavFiles) {
  // The job gave up (no archive was ever written), the WAV files are still there.
  write_tracks(meeting, test::track_with_speech(13, {1}), test::track_with_speech(13, {1}));
  job_row("gave-up", 5, "NULL", "NULL");
  backend_answers();
  EXPECT_EQ(call(meeting), ipc::Reply("null"));
  ASSERT_TRUE(second_page->wait_for("TranscriptReady"));
  ASSERT_TRUE(jobs_ended(meeting));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE filtered = 0"), 4);
  EXPECT_TRUE(fs::exists(archive("mic")));
  EXPECT_FALSE(fs::exists(wav(meeting, "mic")));
}

TEST_F(RetranscribeTest, RefusesWhatItCannotRestore) {
  struct Case {
    std::string mic, sys;  // SQL values of the job's archive paths
    std::string_view error;
  };
  const auto absent = "'" + (recordings() / "archive" / "gone_mic.ogg").string() + "'";
  const Case cases[] = {
      {"NULL", "NULL", kNoArchive},
      {absent, "NULL", kArchivePathMissing},
      {absent, absent, kArchiveCleanedUp},
  };
  int n = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM transcription_jobs");
    job_row("j" + std::to_string(++n), 5, c.mic, c.sys);
    EXPECT_EQ(call(meeting), ipc::Reply(std::unexpected(std::string(c.error)))) << c.error;
  }
  EXPECT_FALSE(fs::exists(wav(meeting, "mic")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs"), 1);  // no job started
  EXPECT_TRUE(second_page->messages().empty());
}

// A meeting identifier names files: one that would climb out of the recordings folder is
// refused even when a job row carries it (rows pulled from elsewhere are not ours to trust).
TEST_F(RetranscribeTest, AnIdentifierThatIsNoPlainNameNeverReachesAPath) {
  transcribe_once();
  exec("UPDATE transcription_jobs SET meeting_id = '../escape'");
  EXPECT_EQ(call("../escape"), ipc::Reply(std::unexpected(std::string(kNoArchive))));
  EXPECT_EQ(call(".."), ipc::Reply(std::unexpected(std::string(kNoArchive))));
  EXPECT_FALSE(fs::exists(recordings().parent_path() / "escape_mic.wav"));
  EXPECT_TRUE(second_page->messages().empty());
}

TEST_F(RetranscribeTest, AMeetingBeingTranscribedIsRefusedAndItsFilesAreLeftAlone) {
  transcribe_once();
  auto running = transcribe::try_claim_meeting_run(meeting);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(call(meeting), ipc::Reply(std::unexpected(std::string(kTranscriptionRunning))));
  EXPECT_FALSE(fs::exists(wav(meeting, "mic")));
  running.reset();
  EXPECT_EQ(call(meeting), ipc::Reply("null"));
  EXPECT_TRUE(second_page->wait_for("TranscriptReady"));
}

}  // namespace
}  // namespace orvane::commands
