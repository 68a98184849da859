// The meeting transcription on real speech with the fake backend: labelled rows with
// their queue rows, the transcript_prune change, the archives and the removed WAV files;
// the transcript rewrite as one transaction; one run per meeting; speaker naming.
#include "transcribe/meeting_transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "db/sync_queue.h"
#include "transcribe/ogg_opus.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::transcribe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using records::MicPoint;
using records::Participant;

struct MeetingTest : test::TranscriptionFixture {
  const std::string meeting = "m-1";
  const std::string job = "job-1";

  void SetUp() override {
    test::TranscriptionFixture::SetUp();
    add_meeting(meeting);
    ASSERT_TRUE(create_job(context(meeting), job));
    // 13 s each: the user speaks at 1 s, the other side at 1 s too (different words).
    write_tracks(meeting, test::track_with_speech(13, {1}), test::track_with_speech(13, {1}));
  }

  struct Stored {
    std::string speaker, text;
    std::int64_t start;
    std::int64_t filtered;
  };
  std::vector<Stored> transcript() {
    auto lease = pool()->acquire();
    return db::query_all(**lease,
                         "SELECT speaker, text, start_ms, filtered FROM transcript_chunks WHERE meeting_id = 'm-1' "
                         "ORDER BY id",
                         [](db::Statement& s) { return Stored{s.text(0), s.text(1), s.int64(2), s.int64(3)}; })
        .value();
  }
  std::vector<db::SyncQueueRow> queue() {
    auto lease = pool()->acquire();
    auto st = (*lease)->prepare("SELECT * FROM sync_queue ORDER BY id");
    std::vector<db::SyncQueueRow> rows;
    while (st && st->step().value_or(false)) rows.push_back(db::read_sync_queue_row(*st).value());
    return rows;
  }
};

TEST_F(MeetingTest, StoresLabelledRowsQueuesThemArchivesBothTracksAndRemovesTheWavs) {
  backend_answers();
  // The transcript is announced before the run waits for the archives: at that moment
  // no archive is in place yet and both WAV files are still there.
  int announced = 0;
  auto done = transcribe_meeting(context(meeting), job, [&] {
    ++announced;
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 4);
    EXPECT_FALSE(std::filesystem::exists(recordings() / "archive" / "m-1_mic.ogg"));
    EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
    EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(announced, 1);

  const auto rows = transcript();
  ASSERT_EQ(rows.size(), 4u);  // two segments per track, none filtered
  std::multiset<std::string> speakers;
  for (const auto& r : rows) {
    speakers.insert(r.speaker);
    EXPECT_EQ(r.filtered, 0);
  }
  EXPECT_EQ(speakers, (std::multiset<std::string>{"them", "them", "you", "you"}));
  // Stored in time order; at equal starts the microphone comes first.
  EXPECT_EQ(rows[0].speaker, "you");
  EXPECT_EQ(rows[0].start, 0);
  EXPECT_EQ(rows[1].speaker, "them");

  // One queued insert per row, then the prune with the rows' watermark.
  const auto q = queue();
  ASSERT_EQ(q.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i].op + " " + q[i].table_name, "insert transcript_chunks");
  EXPECT_EQ(q[4].op, "delete");
  EXPECT_EQ(q[4].table_name, "transcript_prune");
  EXPECT_EQ(q[4].row_id, meeting);
  const auto watermark = count("SELECT client_updated_at FROM transcript_chunks LIMIT 1");
  EXPECT_EQ(q[4].payload_json, R"({"meeting_id":"m-1","watermark":)" + std::to_string(watermark) + "}");

  // Archived, WAVs gone, job done with its archive paths.
  const auto mic_ogg = recordings() / "archive" / "m-1_mic.ogg";
  const auto sys_ogg = recordings() / "archive" / "m-1_sys.ogg";
  EXPECT_TRUE(std::filesystem::exists(mic_ogg));
  EXPECT_TRUE(std::filesystem::exists(sys_ogg));
  EXPECT_FALSE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_FALSE(std::filesystem::exists(wav(meeting, "sys")));
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "done");
  EXPECT_EQ(text("SELECT mic_archive_path FROM transcription_jobs WHERE id = 'job-1'"), mic_ogg.string());
  auto decoded = read_wav_16k(wav(meeting, "mic"));  // gone
  EXPECT_FALSE(decoded.has_value());

  // The page got the segments in stored order, and progress for the microphone only.
  const auto segments = page->of_type("TranscriptSegment");
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].at("data").at("speaker"), "you");
  EXPECT_EQ(segments[0].at("data").at("isFinal"), true);
  EXPECT_EQ(page->of_type("TranscriptProgress").size(), 1u);
}

TEST_F(MeetingTest, ARowThatFailsLeavesTheEarlierTranscriptAsItWas) {
  // An earlier transcript, then a rewrite whose third kept row the database refuses.
  exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final) "
       "VALUES ('m-1', 'earlier words', 0, 1000, 'you', 1)");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON transcript_chunks WHEN NEW.text LIKE 'echo%' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  backend_answers();
  auto done = transcribe_meeting(context(meeting), job);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error(), HasSubstr("disk says no"));

  const auto rows = transcript();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "earlier words");
  EXPECT_TRUE(queue().empty());  // no row's insert and no prune
  EXPECT_TRUE(page->of_type("TranscriptSegment").empty());
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "processing");
}

TEST_F(MeetingTest, AFailingFilteredRowIsPassedOver) {
  // Two seconds of speech at the start of each track: the segments from 5 s on lie in
  // silence and are filtered; the database refuses to store them.
  write_tracks(meeting, test::track_with_speech(13, {0.5}, 2.0), test::track_with_speech(13, {0.5}, 2.0));
  backend_answers();
  exec("CREATE TRIGGER refuse_filtered BEFORE INSERT ON transcript_chunks WHEN NEW.filtered = 1 "
       "BEGIN SELECT RAISE(ABORT, 'no filtered rows'); END");
  auto done = transcribe_meeting(context(meeting), job);
  ASSERT_TRUE(done.has_value()) << done.error();
  const auto rows = transcript();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.filtered, 0);
  EXPECT_EQ(queue().back().table_name, "transcript_prune");
}

TEST_F(MeetingTest, TheMicrophoneFailingLeavesEverythingAndTheSystemTrackMayFailAlone) {
  backend_answers();
  std::filesystem::remove(wav(meeting, "sys"));
  testing::internal::CaptureStderr();
  auto done = transcribe_meeting(context(meeting), job);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_THAT(log, HasSubstr("sys track failed ("));
  EXPECT_THAT(log, HasSubstr("mic_raw=2 sys_raw=0 → kept=2 filtered=0 (bleed=0)"));
  EXPECT_THAT(log, HasSubstr("archive encode failed ("));
  for (const auto& r : transcript()) EXPECT_EQ(r.speaker, "you");
  // The microphone archive was written, the system one could not be: both WAVs stay
  // (one is missing anyway) and no archive path is noted.
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_EQ(text("SELECT mic_archive_path FROM transcription_jobs WHERE id = 'job-1'"), std::nullopt);
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "done");

  // Now without the microphone: the job fails and the transcript is untouched.
  std::filesystem::remove(wav(meeting, "mic"));
  auto failed = transcribe_meeting(context(meeting), job);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(transcript().size(), 2u);
}

TEST_F(MeetingTest, ASystemTrackThatMustWaitForTheModelKeepsTheJobOpenAndBothWavs) {
  // The user said nothing; the other side's chunk can go neither to the busy cloud nor,
  // without the model, to local inference.
  write_tracks(meeting, std::vector<float>(13 * 16000, 0.0f), test::track_with_speech(13, {1}));
  backend_at_capacity();
  auto done = transcribe_meeting(context(meeting), job);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with(kWhisperModelMissing)) << done.error();
  EXPECT_TRUE(waits_for_later(done.error()));
  EXPECT_TRUE(transcript().empty());
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "processing");
}

TEST_F(MeetingTest, AFailedRunPlacesNewArchivesButNeverReplacesOlderOnes) {
  const auto mic_ogg = recordings() / "archive" / "m-1_mic.ogg";
  const auto sys_ogg = recordings() / "archive" / "m-1_sys.ogg";
  struct Case {
    const char* what;
    bool archives_before;
  };
  for (const Case c : {Case{"first run: its archives are placed and noted", false},
                       Case{"a run again: the earlier archives stay as they were", true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(recordings() / "archive");
    exec("UPDATE transcription_jobs SET mic_archive_path = NULL, sys_archive_path = NULL");
    if (c.archives_before) {
      std::filesystem::create_directories(mic_ogg.parent_path());
      std::ofstream(mic_ogg) << "earlier mic";
      std::ofstream(sys_ogg) << "earlier sys";
    }
    backend_at_capacity();  // the microphone track fails (no model): the run fails
    ASSERT_FALSE(transcribe_meeting(context(meeting), job).has_value());

    EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
    EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
    EXPECT_FALSE(std::filesystem::exists(partial_archive_path(mic_ogg)));
    EXPECT_FALSE(std::filesystem::exists(partial_archive_path(sys_ogg)));
    if (c.archives_before) {
      std::ifstream in(mic_ogg);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier mic");
    } else {
      auto mic = decode_archive(mic_ogg);
      ASSERT_TRUE(mic.has_value()) << mic.error();
      EXPECT_EQ(mic->size(), 13u * 16000);
      EXPECT_TRUE(decode_archive(sys_ogg).has_value());
    }
    // Both archives exist, so the job names them: a re-transcription can reach the audio.
    EXPECT_EQ(text("SELECT sys_archive_path FROM transcription_jobs WHERE id = 'job-1'"), sys_ogg.string());
  }
}

TEST_F(MeetingTest, TwoRunsForOneMeetingDoNotOverlap) {
  backend_answers();
  auto held = try_claim_meeting_run(meeting);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(try_claim_meeting_run(meeting), nullptr);
  EXPECT_NE(try_claim_meeting_run("another meeting"), nullptr);  // released at once again

  auto run = std::async(std::launch::async, [&] { return transcribe_meeting(context(meeting), job); });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(uploads(), 0u);  // it waits before touching anything
  held.reset();
  ASSERT_EQ(run.wait_for(test::kTranscriptionWait), std::future_status::ready);
  auto done = run.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_NE(try_claim_meeting_run(meeting), nullptr);  // released when the run ended
}

TEST_F(MeetingTest, AStopWhileTheArchivesAreEncodedGivesThemUpAndLeavesTheJobOpenWithItsWavs) {
  // Ten minutes a track: encoding them at the lowest priority takes several times as long
  // as the way to the stored transcript, so the program's end comes while the run waits
  // for its archives.
  write_tracks(meeting, test::track_with_speech(600, {1}), test::track_with_speech(600, {1}));
  backend_answers();
  std::stop_source program_end;
  auto ctx = context(meeting);
  ctx.stop = program_end.get_token();
  auto done = transcribe_meeting(ctx, job, [&] { program_end.request_stop(); });

  ASSERT_FALSE(done.has_value()) << "the run waited for its archives to the end";
  EXPECT_EQ(done.error(), kInterrupted);
  EXPECT_GT(count("SELECT COUNT(*) FROM transcript_chunks"), 0);  // the stored transcript stays
  EXPECT_EQ(text("SELECT status FROM transcription_jobs WHERE id = 'job-1'"), "processing");
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "mic")));
  EXPECT_TRUE(std::filesystem::exists(wav(meeting, "sys")));
  for (const char* track : {"mic", "sys"}) {
    const auto ogg = archive_path(recordings(), meeting, track);
    EXPECT_FALSE(std::filesystem::exists(ogg)) << track;
    EXPECT_FALSE(std::filesystem::exists(partial_archive_path(ogg))) << track;
  }
}

TEST(SpeakerNaming, SelfNamesComeFromSelfParticipantsThenTheTrimmedTokenName) {
  const std::vector<Participant> people = {{"Ana", true}, {"Bo", false}, {"Cy", std::nullopt}, {"Ana", true}};
  EXPECT_THAT(self_names(people, std::string("  Dee ")), ElementsAre("Ana", "Ana", "Dee"));
  EXPECT_THAT(self_names(people, std::string("   ")), ElementsAre("Ana", "Ana"));
  EXPECT_TRUE(self_names({}, std::nullopt).empty());
}

TEST(SpeakerNaming, ARemoteSegmentTakesTheOneNameOpenDuringIt) {
  using Names = std::optional<std::vector<std::string>>;
  const std::vector<std::string> self = {"Me"};
  const std::vector<MicPoint> timeline = {{0, Names({"Me", "Ana"})}, {1000, Names({"ANA"})},
                                          {2000, Names({"Bo"})},     {3000, std::nullopt},
                                          {4000, Names({"Cy", "cy"})}};
  struct Case {
    std::int64_t start, end;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {-5, 10, std::nullopt},     // starts before the first point
      {0, 1500, "Ana"},           // Ana and ANA are one name, the first form wins
      {500, 2500, std::nullopt},  // Ana and Bo
      {2000, 2999, "Bo"},
      {2500, 3500, std::nullopt},  // meets a point without names
      {4100, 4100, "Cy"},          // zero length: the found point up to start + 1
      {1000, 1000, "ANA"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote_speaker_name(c.start, c.end, timeline, self), c.name) << c.start << ".." << c.end;
}

TEST(SpeakerNaming, NamesAreCutToFortyCharacters) {
  EXPECT_EQ(truncate_chars(std::string(41, 'a'), 40), std::string(40, 'a'));
  EXPECT_EQ(truncate_chars("żółw", 2), "żó");
  EXPECT_EQ(truncate_chars("ab", 40), "ab");
}

TEST_F(MeetingTest, RemoteSegmentsAreNamedFromTheTimelineWhenTheUserIsKnown) {
  exec(R"(UPDATE meetings SET participants = '[{"name":"Me","self":true},{"name":"Ana"}]',
          speaker_timeline = '[{"t":0,"open":["Ana"]}]' WHERE id = 'm-1')");
  backend_answers();
  testing::internal::CaptureStderr();
  auto done = transcribe_meeting(context(meeting), job);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_THAT(log, HasSubstr("m-1: named 2 of 2 remote segment(s) from the open-mic timeline"));
  std::multiset<std::string> speakers;
  for (const auto& r : transcript()) speakers.insert(r.speaker);
  EXPECT_EQ(speakers, (std::multiset<std::string>{"Ana", "Ana", "you", "you"}));
}

}  // namespace
}  // namespace orvane::transcribe
