// One track through speech detection, the chunk plan, the chunk result cache, the fake
// backend and local whisper (a tiny random model), on real speech.
#include "transcribe/track_transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tiny_whisper_model.h"
#include "transcribe/chunk_plan.h"
#include "transcribe/job.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::transcribe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Speech at 2, 62, 122 and 182 s of a 200 s track: the plan cuts in the silences at 55,
// 110 and 165 s, so four chunks of which each holds 11 s of speech.
std::vector<float> four_chunk_track() { return test::track_with_speech(200, {2, 62, 122, 182}); }

struct TrackTest : test::TranscriptionFixture {
  const std::string meeting = "m-1";
  const std::string job = "job-1";

  void SetUp() override {
    test::TranscriptionFixture::SetUp();
    add_meeting(meeting);
    ASSERT_TRUE(create_job(context(meeting), job));
  }

  std::expected<TrackResult, std::string> run(const std::vector<float>& samples, JobContext ctx,
                                              bool progress = true) {
    write_tracks(meeting, samples, samples);
    return transcribe_track(ctx, TrackInput{job, "mic", ctx.mic_wav_path, std::make_shared<SessionRefreshLock>(),
                                            progress});
  }

  struct Row {
    std::int64_t index, offset, trim;
    std::string source, json;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows() {
    auto lease = pool()->acquire();
    return db::query_all(**lease,
                         "SELECT chunk_index, offset_ms, trim_before_ms, source, segments_json FROM "
                         "transcription_chunk_results WHERE job_id = 'job-1' AND track = 'mic' ORDER BY chunk_index",
                         [](db::Statement& s) { return Row{s.int64(0), s.int64(1), s.int64(2), s.text(3), s.text(4)}; })
        .value();
  }
  void seed(std::int64_t index, std::int64_t offset, std::int64_t trim, const std::string& json) {
    auto lease = pool()->acquire();
    ASSERT_TRUE(db::execute(**lease,
                            "INSERT OR REPLACE INTO transcription_chunk_results (job_id, track, chunk_index, "
                            "offset_ms, trim_before_ms, source, segments_json, created_at) VALUES "
                            "('job-1', 'mic', ?, ?, ?, 'cloud', ?, 0)",
                            index, offset, trim, json));
  }
  std::vector<std::uint32_t> progress_done() {
    std::vector<std::uint32_t> done;
    for (const auto& m : page->of_type("TranscriptProgress")) done.push_back(m.at("data").at("done").get<std::uint32_t>());
    return done;
  }
};

TEST(CachedRowFits, AcceptsOnlyRowsMadeForTheSameChunkOfTheSamePlan) {
  // A plan cut at silences: [0, 55 s), [55 s, 110 s), [110 s, 130 s).
  const std::vector<ChunkPlan> plan = {{0, 880'000, 0, 0, 1000},
                                       {880'000, 1'760'000, 55'000, 0, 1000},
                                       {1'760'000, 2'080'000, 110'000, 0, 1000}};
  // A row as older runs stored it (no end), and one that says where its chunk ended.
  const auto row = [](std::int64_t i, std::int64_t offset, std::int64_t trim) {
    return std::optional<CachedChunk>(CachedChunk{i, offset, trim, "[]", std::nullopt});
  };
  const auto ended = [](std::int64_t i, std::int64_t offset, std::int64_t trim, std::int64_t end) {
    return std::optional<CachedChunk>(CachedChunk{i, offset, trim, "[]", end});
  };
  struct Case {
    const char* what;
    std::vector<std::optional<CachedChunk>> rows;
    std::size_t index;
    bool fits;
  };
  const Case cases[] = {
      {"same chunk, same end", {ended(0, 0, 0, 880'000), {}, {}, {}}, 0, true},
      {"a fixed 60 s chunk 0 for a plan cut at 55 s (no next row)", {ended(0, 0, 0, 960'000), {}, {}, {}}, 0, false},
      {"same end but another offset", {{}, ended(1, 60'000, 0, 1'760'000), {}, {}}, 1, false},
      {"last chunk with its end", {{}, {}, ended(2, 110'000, 0, 2'080'000), {}}, 2, true},
      {"old row, next row of the same plan", {row(0, 0, 0), row(1, 55'000, 0), {}, {}}, 0, true},
      {"old row, no next row: its end is unknown", {row(0, 0, 0), {}, {}, {}}, 0, false},
      {"old row, other offset", {{}, row(1, 60'000, 0), {}, {}}, 1, false},
      {"old row, other trim (a fixed 60 s plan)", {{}, row(1, 55'000, 5'000), {}, {}}, 1, false},
      {"old row, the next row shows another end", {row(0, 0, 0), row(1, 55'000, 5'000), {}, {}}, 0, false},
      {"old row, last chunk while the old plan went on", {{}, {}, row(2, 110'000, 0), row(3, 165'000, 0)}, 2, false},
      {"old row, last chunk", {{}, {}, row(2, 110'000, 0), {}}, 2, true},
      {"no row", {{}, {}, {}, {}}, 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cached_row_fits(plan, c.index, c.rows), c.fits) << c.what;
}

TEST_F(TrackTest, PlansAtSilencesUploadsEachChunkAndPlacesSegmentsOnTheTrack) {
  backend_answers();
  auto result = run(four_chunk_track(), context(meeting));
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(uploads(), 4u);
  EXPECT_LE(max_in_flight.load(), static_cast<int>(kCloudUploadsPerTrack));
  // Each chunk's two segments, moved by the chunk's offset; cuts at silences trim nothing.
  std::vector<std::int64_t> starts;
  for (const auto& s : result->segments) starts.push_back(s.start_ms);
  EXPECT_THAT(starts, ElementsAre(0, 5'000, 55'000, 60'000, 110'000, 115'000, 165'000, 170'000));
  ASSERT_TRUE(result->speech_ranges.has_value());
  ASSERT_FALSE(result->speech_ranges->empty());
  EXPECT_GE(result->speech_ranges->front().first, 2'000);  // the first speech, at 2 s

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1].offset, 55'000);
  EXPECT_EQ(stored[1].trim, 0);
  EXPECT_EQ(stored[1].source, "cloud");
  // Where the chunk ends is kept with it, so a later plan reuses it only for that chunk.
  EXPECT_EQ(count("SELECT end_sample FROM transcription_chunk_results WHERE chunk_index = 1"), 1'760'000);
  EXPECT_THAT(progress_done(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(page->of_type("TranscriptProgress").back().at("data").at("total"), 4);
}

TEST_F(TrackTest, ARestartReusesOnlyTheRowsMadeForTheSameChunks) {
  // An earlier run of the job planned fixed 60 s chunks (no speech detection then): its
  // rows 0 and 1 start where the new plan's chunks do, but chunk 1 trimmed 5 s and chunk 0
  // ended at 60 s. Neither may be reused; chunk 2's row is from the new plan.
  seed(0, 0, 0, R"([{"text":"old zero","start_ms":0,"end_ms":1000}])");
  seed(1, 55'000, 5'000, R"([{"text":"old one","start_ms":6000,"end_ms":7000}])");
  backend_answers();
  testing::internal::CaptureStderr();
  auto first = run(four_chunk_track(), context(meeting));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(uploads(), 4u);
  EXPECT_THAT(log, HasSubstr("[transcribe/worker] mic: cached chunk 0 was made for another chunk plan — redoing"));
  for (const auto& s : first->segments) EXPECT_THAT(s.text, ::testing::Not(HasSubstr("old")));
  EXPECT_EQ(rows()[1].trim, 0);  // replaced by the new chunk's row

  // Run again as a resumed job: rows 0 and 2 stay, row 1 is gone and row 3 is unreadable.
  exec("DELETE FROM transcription_chunk_results WHERE chunk_index = 1");
  seed(3, 165'000, 0, "not json");
  testing::internal::CaptureStderr();
  auto second = run(four_chunk_track(), context(meeting));
  const std::string log2 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(uploads(), 6u);  // chunks 1 and 3 only
  EXPECT_THAT(log2, HasSubstr("[transcribe/worker] bad cached chunk 3 ("));
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_NE(rows()[3].json, "not json");
  EXPECT_EQ(second->segments.size(), 8u);
  // Progress counts every chunk, cached ones included.
  EXPECT_EQ(progress_done().back(), 4u);
}

TEST_F(TrackTest, ASilentTrackIsSkippedChunkByChunkWithoutUploads) {
  backend_answers();
  testing::internal::CaptureStderr();
  auto result = run(std::vector<float>(130 * 16000, 0.0f), context(meeting));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(result->segments.empty());
  ASSERT_TRUE(result->speech_ranges.has_value());
  EXPECT_TRUE(result->speech_ranges->empty());
  EXPECT_THAT(log, HasSubstr("[transcribe/worker] mic: chunk 0 has 0ms speech — skipping"));
  EXPECT_EQ(rows(), (std::vector<Row>{{0, 0, 0, "cloud", "[]"}, {1, 55'000, 0, "cloud", "[]"},
                                      {2, 110'000, 0, "cloud", "[]"}}));
}

TEST_F(TrackTest, WithoutTheVadModelTheFixedPlanTrimsTheSharedSeconds) {
  backend_answers();
  auto ctx = context(meeting);
  ctx.vad_model_path = data_dir() / "models" / "missing.bin";
  auto result = run(std::vector<float>(130 * 16000, 0.0f), ctx);  // silence, but nothing tells
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->speech_ranges.has_value());
  EXPECT_EQ(uploads(), 3u);  // [0, 60), [55, 115), [110, 130)
  std::vector<std::int64_t> starts;
  for (const auto& s : result->segments) starts.push_back(s.start_ms);
  // Each later chunk's first segment lies in the 5 s its predecessor covered; the one at
  // exactly 5 s into the chunk stays.
  EXPECT_THAT(starts, ElementsAre(0, 5'000, 60'000, 115'000));
}

TEST_F(TrackTest, ChunksTheCloudCannotDoAreTranscribedLocally) {
  backend_at_capacity();
  auto ctx = context(meeting);
  std::filesystem::create_directories(ctx.whisper_model_path.parent_path());
  ASSERT_TRUE(test::write_tiny_whisper_model(ctx.whisper_model_path));
  auto result = run(test::track_with_speech(13, {1}), ctx);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(uploads(), 1u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source, "local");
  ASSERT_EQ(page->of_type("TranscriptLocalProgress").size(), 1u);
  EXPECT_EQ(page->of_type("TranscriptLocalProgress")[0].at("data").at("total"), 1);
  EXPECT_THAT(progress_done(), ElementsAre(1));
}

TEST_F(TrackTest, TheSystemTrackReportsNoProgress) {
  backend_at_capacity();
  auto ctx = context(meeting);
  std::filesystem::create_directories(ctx.whisper_model_path.parent_path());
  ASSERT_TRUE(test::write_tiny_whisper_model(ctx.whisper_model_path));
  auto result = run(test::track_with_speech(13, {1}), ctx, /*progress=*/false);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(page->messages().empty());
}

TEST_F(TrackTest, AChunkThatNeedsTheMissingWhisperModelFailsTheTrackAsRetryable) {
  backend_at_capacity();  // and the model host has no model either (no route: 404)
  auto result = run(test::track_with_speech(13, {1}), context(meeting));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(kWhisperModelMissing)) << result.error();
  EXPECT_THAT(result.error(), HasSubstr("Model download failed: "));
  // The download was tried once more.
  EXPECT_EQ(auth.server.requests("GET", "/models/ggml-small.en-q5_1.bin").size(), 1u);
}

TEST_F(TrackTest, AnUnreadableWavEndsTheTrackWithTheReadersError) {
  std::filesystem::create_directories(recordings());
  std::ofstream(wav(meeting, "mic")) << "not a wav";
  auto ctx = context(meeting);
  auto result = transcribe_track(ctx, TrackInput{job, "mic", ctx.mic_wav_path, std::make_shared<SessionRefreshLock>(), true});
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(uploads(), 0u);
}

}  // namespace
}  // namespace orvane::transcribe
