#include "transcribe/track_transcription.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "db/pool.h"
#include "db/sqlite.h"
#include "records/capture_event.h"
#include "transcribe/archive.h"
#include "transcribe/filters.h"
#include "transcribe/local_inference.h"
#include "transcribe/models.h"
#include "util/log.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;
using records::CloudSegment;

constexpr std::string_view kCacheReadSql =
    "SELECT chunk_index, offset_ms, trim_before_ms, segments_json, end_sample FROM transcription_chunk_results\n"
    "         WHERE job_id = ? AND track = ?";

constexpr std::string_view kCacheWriteSql =
    "INSERT OR REPLACE INTO transcription_chunk_results\n"
    "            (job_id, track, chunk_index, offset_ms, trim_before_ms, source, segments_json, created_at,\n"
    "             end_sample)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kNoResult = "the blocking task ended without a result";

void log(const std::string& line) { util::log_line("[transcribe/worker] " + line); }

// Runs `fn` on the blocking pool and waits; the receive error becomes "{prefix}: ...".
template <class F>
auto run_blocking(runtime::Runtime& rt, std::string_view prefix, F fn)
    -> std::expected<runtime::BlockingResult<F>, std::string> {
  auto got = rt.spawn_blocking(std::move(fn)).recv();
  if (!got) return std::unexpected(std::string(prefix) + ": " + std::string(kNoResult));
  return std::move(*got);
}

struct Plan {
  std::vector<ChunkPlan> chunks;
  std::optional<std::vector<SpeechRange>> speech_ranges;
};

Plan plan_track(const JobContext& ctx, const std::shared_ptr<const std::vector<float>>& samples) {
  const std::uint64_t n = samples->size();
  if (!model_present(ctx.vad_model_path)) return {plan_chunks(n, {}), std::nullopt};
  auto gaps = run_blocking(ctx.app.runtime, "join", [samples, path = ctx.vad_model_path] {
    return vad_silence_gaps(*samples, path);
  });
  if (!gaps) {
    log("VAD join failed (" + gaps.error() + ") — fixed chunk plan");
    return {plan_chunks(n, {}), std::nullopt};
  }
  if (!*gaps) {
    log("VAD failed (" + gaps->error() + ") — fixed chunk plan");
    return {plan_chunks(n, {}), std::nullopt};
  }
  return {plan_chunks(n, **gaps), speech_ranges_ms(n, **gaps)};
}

// One track's cloud chunks, uploaded by at most kCloudUploadsPerTrack threads of the
// call's own. They are not tasks of the runtime: an upload waits on the network for up
// to minutes, and a pool of two threads filled with uploads would answer no command.
class CloudUploads {
 public:
  CloudUploads(CloudEnv env, std::vector<CloudChunk> chunks)
      : env_(std::move(env)), chunks_(std::move(chunks)), promises_(chunks_.size()) {
    for (auto& p : promises_) futures_.push_back(p.get_future());
    const std::size_t workers = std::min(kCloudUploadsPerTrack, chunks_.size());
    for (std::size_t w = 0; w < workers; ++w) {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  // Stops handing out chunks and waits for the uploads under way.
  ~CloudUploads() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }

  // The outcome of upload `j`, waiting for it.
  CloudChunkResult take(std::size_t j) {
    try {
      return futures_[j].get();
    } catch (const std::exception& e) {
      return std::unexpected(std::string("chunk_join: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("chunk_join: unknown failure"));
    }
  }

 private:
  void work(std::stop_token stop) {
    for (;;) {
      if (stop.stop_requested()) return;
      const std::size_t j = next_.fetch_add(1);
      if (j >= chunks_.size()) return;
      try {
        promises_[j].set_value(transcribe_chunk_cloud(env_, chunks_[j]));
      } catch (...) {
        promises_[j].set_exception(std::current_exception());
      }
    }
  }

  CloudEnv env_;
  std::vector<CloudChunk> chunks_;
  std::vector<std::promise<CloudChunkResult>> promises_;
  std::vector<std::future<CloudChunkResult>> futures_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Local transcription needs the whisper model. When it is missing (its download failed
// at the stop), the download is tried once more now; when it is still missing the track
// fails with an error that keeps the job for a later start.
std::expected<void, std::string> ensure_whisper_model(const JobContext& ctx) {
  if (model_present(ctx.whisper_model_path)) return {};
  auto fetched = ensure_models(ctx.app);
  if (model_present(ctx.whisper_model_path)) return {};
  std::string why = fetched ? std::string("no model file") : fetched.error();
  return std::unexpected(std::string(kWhisperModelMissing) + " (" + why + ")");
}

}  // namespace

void save_chunk_result(const JobContext& ctx, std::string_view job_id, std::string_view track,
                       const ChunkPlan& chunk, std::string_view source,
                       const std::vector<CloudSegment>& segments, std::size_t chunk_index) {
  std::string text;
  try {
    text = records::write_cloud_segments(segments);
  } catch (const std::exception& e) {
    log("serialize chunk " + std::to_string(chunk_index) + " failed: " + e.what());
    return;
  }
  const auto fail = [&](const std::string& why) {
    log("persist chunk " + std::to_string(chunk_index) + " failed: " + why);
  };
  // Asked under the write lock, which the wipe of a sign-out or a switch holds while it
  // raises the generation: no row of the account before lands in the next account's data.
  auto r = db::write_transaction(*ctx.pool, [&](db::Connection& conn) -> db::Result<> {
    if (account_changed(ctx)) return std::unexpected(db::Error{SQLITE_ABORT, std::string(kAccountChanged)});
    auto written = db::execute(conn, kCacheWriteSql, job_id, track, static_cast<std::int64_t>(chunk_index),
                               chunk.start_ms, chunk.overlap_ms, source, text, ctx.app.clock.now_unix_ms(),
                               static_cast<std::int64_t>(chunk.end_sample));
    if (!written) return std::unexpected(written.error());
    return {};
  });
  if (!r) fail(r.error().message);
}

std::expected<std::vector<CachedChunk>, std::string> load_chunk_cache(db::Pool& pool, std::string_view job_id,
                                                                      std::string_view track) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  auto rows = db::query_all(
      **lease, kCacheReadSql,
      [](db::Statement& st) {
        return CachedChunk{st.int64(0), st.int64(1), st.int64(2), st.text(3), st.opt_int64(4)};
      },
      job_id,
      track);
  if (!rows) return std::unexpected(rows.error().message);
  return *std::move(rows);
}

bool cached_row_fits(const std::vector<ChunkPlan>& plan, std::size_t index,
                     const std::vector<std::optional<CachedChunk>>& rows) {
  const auto matches = [&](std::size_t i) {
    return rows[i]->offset_ms == plan[i].start_ms && rows[i]->trim_before_ms == plan[i].overlap_ms;
  };
  if (index >= plan.size() || index >= rows.size() || !rows[index] || !matches(index)) return false;
  if (rows[index]->end_sample)
    return *rows[index]->end_sample == static_cast<std::int64_t>(plan[index].end_sample);
  // A row that does not say where it ended: the chunk after it shows it, by its start (a
  // cut) or its start plus the 5 s overlap. Without that row only the plan's last chunk
  // is sure, as every plan of the track ends where the track does.
  const std::size_t next = index + 1;
  if (next < rows.size() && rows[next]) return next < plan.size() && matches(next);
  return next == plan.size();
}

std::expected<TrackResult, std::string> transcribe_track(const JobContext& ctx, const TrackInput& in) {
  runtime::Runtime& rt = ctx.app.runtime;
  const std::string& track = in.track;

  // The samples, read once and shared by every chunk.
  auto read = run_blocking(rt, "wav_join", [path = in.wav_path] { return read_wav_16k(path); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read->error());
  auto samples = std::make_shared<const std::vector<float>>(std::move(**read));
  const std::uint64_t n = samples->size();

  // Speech detection and the plan.
  Plan plan = plan_track(ctx, samples);
  const std::vector<ChunkPlan>& chunks = plan.chunks;
  const auto total = static_cast<std::uint32_t>(chunks.size());
  log(track + ": " + std::to_string(n) + " samples → " + std::to_string(chunks.size()) + " chunk(s)");

  // The cache of an earlier run of this job, by chunk index (one slot past the plan,
  // so a row beyond its end shows).
  std::vector<std::optional<CachedChunk>> cached(chunks.size() + 1);
  if (auto rows = load_chunk_cache(*ctx.pool, in.job_id, track)) {
    for (auto& row : *rows) {
      if (row.chunk_index >= 0 && static_cast<std::size_t>(row.chunk_index) < cached.size())
        cached[static_cast<std::size_t>(row.chunk_index)] = std::move(row);
    }
  }

  std::vector<std::optional<std::vector<CloudSegment>>> results(chunks.size());
  std::uint32_t done = 0;
  const auto count_done = [&] {
    ++done;
    if (in.report_progress)
      send_capture_event(ctx.on_capture, records::CaptureEvent::TranscriptProgress{ctx.meeting_id, done, total});
  };

  // Cached and silent chunks are done at once; the rest go to the cloud.
  std::vector<std::size_t> cloud_indexes;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (cached[i]) {
      if (!cached_row_fits(chunks, i, cached)) {
        log(track + ": cached chunk " + std::to_string(i) + " was made for another chunk plan — redoing");
      } else if (auto parsed = records::read_cloud_segments_text(cached[i]->segments_json)) {
        results[i] = *std::move(parsed);
        count_done();
        continue;
      } else {
        log("bad cached chunk " + std::to_string(i) + " (" + parsed.error() + ") — redoing");
      }
    }
    if (chunks[i].speech_ms < kMinSpeechMs) {
      log(track + ": chunk " + std::to_string(i) + " has " + std::to_string(chunks[i].speech_ms) +
          "ms speech — skipping");
      save_chunk_result(ctx, in.job_id, track, chunks[i], "cloud", {}, i);
      results[i].emplace();
      count_done();
      continue;
    }
    cloud_indexes.push_back(i);
  }

  // Cloud results in chunk order, whatever order they arrive in.
  std::vector<std::size_t> fallback;
  if (!cloud_indexes.empty()) {
    auto semaphore = std::make_shared<ChunkSemaphore>(kCloudUploadsPerTrack);
    std::vector<CloudChunk> work;
    for (std::size_t i : cloud_indexes) {
      work.push_back(CloudChunk{ctx.meeting_id, ctx.language, semaphore, samples, in.session_refresh_lock,
                                static_cast<std::size_t>(chunks[i].start_sample),
                                static_cast<std::size_t>(chunks[i].end_sample)});
    }
    // Bound to the job's account: once it has moved on, an attempt's session is not sent
    // (account_changed), nor refreshed.
    CloudEnv env{.auth = auth::AuthEnv{ctx.app.session_file, ctx.app.addresses, ctx.app.clock, ctx.account},
                 .runtime = rt,
                 .clock = ctx.app.clock,
                 .stop = ctx.stop};
    CloudUploads uploads(std::move(env), std::move(work));
    for (std::size_t j = 0; j < cloud_indexes.size(); ++j) {
      const std::size_t i = cloud_indexes[j];
      auto outcome = uploads.take(j);
      if (!outcome) return std::unexpected(outcome.error());
      if (!*outcome) {
        fallback.push_back(i);
        continue;
      }
      save_chunk_result(ctx, in.job_id, track, chunks[i], "cloud", **outcome, i);
      results[i] = *std::move(*outcome);
      count_done();
    }
  }

  // What the cloud could not do, locally, in one batch.
  if (!fallback.empty()) {
    log(track + ": " + std::to_string(fallback.size()) + " chunk(s) falling back to local whisper");
    // Uploads given up because the program is closing are not worth a local run now: the
    // next start resumes the job from the chunks cached so far.
    if (ctx.stop.stop_requested()) return std::unexpected(std::string(kInterrupted));
    // Signed out or another account: the audio is no longer that account's to transcribe.
    if (account_changed(ctx)) return std::unexpected(std::string(kAccountChanged));
    if (auto model = ensure_whisper_model(ctx); !model) return std::unexpected(model.error());

    LocalBatch batch;
    batch.model_path = ctx.whisper_model_path;
    for (std::size_t i : fallback) batch.work.push_back({i, chunks[i].start_sample, chunks[i].end_sample});
    batch.language = ctx.language;
    batch.meeting_id = ctx.meeting_id;
    batch.samples = samples;
    batch.local_counter = std::make_shared<std::atomic<std::uint32_t>>(0);
    batch.channel = ctx.on_capture;
    batch.local_total = static_cast<std::uint32_t>(fallback.size());
    batch.report_progress = in.report_progress;
    auto local = run_blocking(rt, "local_join", [batch = std::move(batch)] { return transcribe_chunks_locally(batch); });
    if (!local) return std::unexpected(local.error());
    if (!*local) return std::unexpected(local->error());
    for (auto& chunk : **local) {
      const std::size_t i = chunk.chunk_index;
      if (i >= chunks.size()) continue;
      save_chunk_result(ctx, in.job_id, track, chunks[i], "local", chunk.segments, i);
      results[i] = std::move(chunk.segments);
      count_done();
    }
  }

  // Chunk times onto the track's time line, the shared 5 s counted once.
  std::vector<CloudSegment> segments;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!results[i]) return std::unexpected("chunk " + std::to_string(i) + " produced no result");
    for (CloudSegment& seg : *results[i]) {
      if (seg.start_ms < chunks[i].overlap_ms) continue;
      seg.start_ms += chunks[i].start_ms;
      seg.end_ms += chunks[i].start_ms;
      segments.push_back(std::move(seg));
    }
  }
  std::ranges::stable_sort(segments, {}, &CloudSegment::start_ms);
  return TrackResult{std::move(segments), std::move(plan.speech_ranges)};
}

}  // namespace orvane::transcribe
