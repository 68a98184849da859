// The transcription pipeline from a stopped meeting to TranscriptReady, on a synthetic
// 60-minute meeting of two tracks (speech from the shared test data, 11 s at a time with
// pauses, the other side answering in between), with the cloud answered by a local fake
// backend that transcribes every uploaded chunk at once (one segment per 4 s of audio).
//
// Each stage is timed the way the pipeline runs it, both tracks at once where the
// pipeline runs them side by side:
// - wav_read: both WAV files read whole;
// - vad: the Silero detector over both tracks;
// - planning: the chunk plans and speech ranges;
// - upload_encoding: every chunk encoded as Ogg Opus, four per track at a time;
// - filters: the segment filters of both tracks and the echo removal;
// - rows: the transcript rows, their queue rows and the prune change, in one transaction;
// - archive: both tracks encoded into the archive;
// - end_to_end: run_transcription_job from its start (the stop's hand-over) to
//   TranscriptReady ("ready_pct") and to the end of the whole run, archives included
//   ("run_pct"), uploads and the fake's answers included; once on a quiet machine and once
//   with a load generator running (one busy thread per hardware thread), side by side.
//   The archive encodes at the lowest priority, so beside a load it gets only what the
//   load leaves (a few percent of a core): the run's end is awaited for at most 5 % of
//   the meeting (at least a minute after TranscriptReady). A run still archiving then is
//   stopped as the program's end stops it, "run_ended" is 0 and "run_pct" is the floor it
//   reached, the time waited.
// Every stage reports "of_meeting_pct", its wall time as a percentage of the meeting's
// 3600 s. The target: every stage, and the way to TranscriptReady less the backend's own
// answer time ("ours_pct"), under 1 %, quiet and loaded.
//
// A missing or unreadable input ends the program with an error instead of a figure.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/session_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "ipc/channel.h"
#include "platform/data_protection.h"
#include "records/transcript.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/bounded_wait.h"
#include "support/no_windows.h"
#include "transcribe/archive.h"
#include "transcribe/chunk_plan.h"
#include "transcribe/cloud_client.h"
#include "transcribe/filters.h"
#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/ogg_opus.h"
#include "transcribe/vad.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using records::CloudSegment;
using transcribe::LabelledSegment;

constexpr double kMeetingSeconds = 3600.0;
// How long the end-to-end run is awaited: TranscriptReady (more than ten times the
// target), the end of the run (5 % of the meeting, and a minute after TranscriptReady),
// and the run's end after it was stopped.
constexpr auto kReadyLimit = std::chrono::seconds(600);
constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr auto kAfterReadyLimit = std::chrono::seconds(60);
constexpr auto kStoppedLimit = std::chrono::seconds(60);
constexpr std::size_t kRate = 16000;
const fs::path kTestData = fs::path(__FILE__).parent_path() / ".." / "tests" / "data";

// ---- The meeting ----------------------------------------------------------------------

// Ends at once: a run that did not end still holds the world that exit's destructors
// would take from under it.
[[noreturn]] void fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "pipeline_bench: %s\n", why.c_str());
  std::_Exit(2);
}

std::vector<float> speech_sample() {
  std::ifstream in(kTestData / "jfk.wav", std::ios::binary);
  if (!in) fail("cannot read " + (kTestData / "jfk.wav").string());
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out;
  const std::size_t data = bytes.find("data");
  if (data != std::string::npos) {
    for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + i, 2);
      out.push_back(static_cast<float>(v) / 32768.0f);
    }
  }
  if (out.size() < kRate) fail((kTestData / "jfk.wav").string() + " holds no speech sample");
  return out;
}

// Speech every 30 s, starting at `offset` s: the two sides take turns.
std::vector<float> synthetic_track(const std::vector<float>& speech, double offset) {
  std::vector<float> track(static_cast<std::size_t>(kMeetingSeconds * kRate), 0.0f);
  for (double at = offset; at < kMeetingSeconds; at += 30.0) {
    const auto start = static_cast<std::size_t>(at * kRate);
    for (std::size_t i = 0; i < speech.size() && start + i < track.size(); ++i) track[start + i] = speech[i];
  }
  return track;
}

// A fake backend: every uploaded chunk gets one segment per 4 s of its audio, with words
// of its own. The time spent answering is summed, so it can be told apart.
class Backend {
 public:
  Backend() {
    server_.Post("/backend/v1/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string body = req.has_file("file") ? req.get_file_value("file").content : std::string();
      const double seconds = audio_seconds(body);
      const int n = ++answered_;
      std::string json = R"({"segments":[)";
      for (int k = 0; 4.0 * k + 3.0 <= std::max(seconds, 4.0); ++k) {
        if (k > 0) json += ",";
        const std::string w = std::to_string(n) + "x" + std::to_string(k);
        json += R"({"start":)" + std::to_string(4.0 * k) + R"(,"end":)" + std::to_string(4.0 * k + 3.5) +
                R"(,"text":"we talked about item )" + w + " and the plan for " + w + R"(","no_speech_prob":0.1})";
      }
      json += R"(],"duration":)" + std::to_string(seconds) + "}";
      res.set_content(json, "application/json");
      answering_ns_ += (std::chrono::steady_clock::now() - t0).count();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!orvane::bench::wait_until([this] { return server_.is_running(); }, std::chrono::seconds(60)))
      fail("the fake backend was not listening 60 s after it started");
  }
  ~Backend() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  double answering_seconds() const { return static_cast<double>(answering_ns_.load()) / 1e9; }
  void reset() { answering_ns_ = 0; }

  // The granule position of the last Ogg page: 16 kHz samples.
  static double audio_seconds(const std::string& ogg) {
    const std::size_t page = ogg.rfind("OggS");
    if (page == std::string::npos || page + 14 > ogg.size()) return 0.0;
    std::uint64_t granule = 0;
    std::memcpy(&granule, ogg.data() + page + 6, 8);
    return static_cast<double>(granule) / kRate;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::atomic<std::int64_t> answering_ns_{0};
};


// A channel that notes when TranscriptReady (or an error) arrives.
struct ReadySignal final : ipc::Channel {
  std::promise<bool> ready;  // true: TranscriptReady
  std::atomic<bool> fired{false};
  std::chrono::steady_clock::time_point at;
  void send(std::string json) override {
    const bool is_ready = json.find(R"("type":"TranscriptReady")") != std::string::npos;
    if ((is_ready || json.find(R"("type":"TranscriptError")") != std::string::npos) && !fired.exchange(true)) {
      at = std::chrono::steady_clock::now();
      ready.set_value(is_ready);
    }
  }
};

// Other work on the machine: one busy thread per hardware thread while it lives.
class LoadGenerator {
 public:
  explicit LoadGenerator(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([](std::stop_token stop) {
        volatile std::uint64_t x = 0;
        while (!stop.stop_requested())
          for (int k = 0; k < 100'000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// Everything the stages share, built once: the two WAV files, the application handle on
// a data folder of its own with its database and session, and the fake backend.
struct World {
  fs::path dir = fs::temp_directory_path() / ("orvane-pipeline-bench-" + std::to_string(::getpid()));
  std::vector<float> mic, sys;
  Backend backend;
  bench::NoWindows shell;
  runtime::Runtime rt;
  runtime::SystemClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<fs::path, std::string>(dir / "data");
               }};
  std::shared_ptr<db::Pool> pool;

  World() {
    fs::remove_all(dir);
    fs::create_directories(dir / "data" / "recordings");
    if (!fs::exists(kTestData / "ggml-silero-v5.1.2.bin"))
      fail("the voice-activity model " + (kTestData / "ggml-silero-v5.1.2.bin").string() + " is missing");
    const auto speech = speech_sample();
    mic = synthetic_track(speech, 1.0);
    sys = synthetic_track(speech, 15.0);
    pool = db::open_database("sqlite:" + (dir / "data" / "orvane.db").string() + "?mode=rwc").value();
    app.pool.store(pool);
    auto protector = std::make_shared<platform::DataProtector>(
        platform::DataProtectionOptions{.key_file = dir / "key", .use_secret_service = false});
    app.session_file = auth::SessionFile{
        [this]() -> std::expected<fs::path, std::string> { return dir / "roaming"; }, protector};
    fs::create_directories(dir / "roaming");
    (void)auth::save_session_file(app.session_file, {"id-1", "rt-1", "uid-1"});
    app.addresses.backend = backend.base() + "/backend";
    write_wavs("m-1");
    auto lease = pool->acquire();
    (void)(*lease)->exec("INSERT INTO meetings (id, started_at, status) VALUES ('m-1', 0, 'done')");
  }
  ~World() {
    rt.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path wav(const std::string& track) const { return dir / "data" / "recordings" / ("m-1_" + track + ".wav"); }
  void write_wavs(const std::string&) {
    (void)transcribe::write_wav_16k(wav("mic"), mic);
    (void)transcribe::write_wav_16k(wav("sys"), sys);
  }
  transcribe::JobContext context(ipc::ChannelPtr channel) {
    return transcribe::JobContext{.app = app,
                                  .mic_wav_path = wav("mic"),
                                  .sys_wav_path = wav("sys"),
                                  .meeting_id = "m-1",
                                  .whisper_model_path = dir / "data" / "models" / "ggml-small.en-q5_1.bin",
                                  .vad_model_path = kTestData / "ggml-silero-v5.1.2.bin",
                                  .language = "auto",
                                  .device_id = "bench",
                                  .recordings_dir = dir / "data" / "recordings",
                                  .job_id = std::nullopt,
                                  .pool = pool,
                                  .on_capture = std::move(channel),
                                  .meeting_claim = nullptr,
                                  .stop = {}};
  }

  // What later stages start from, computed by the earlier ones (once).
  std::vector<transcribe::SilenceGap> mic_gaps, sys_gaps;
  std::vector<transcribe::ChunkPlan> mic_plan, sys_plan;
};

World& world() {
  static World w;
  return w;
}

// Runs `fn(0)` and `fn(1)` at once, as the pipeline runs its two tracks.
template <class Fn>
void both_tracks(Fn fn) {
  std::thread other([&] { fn(1); });
  fn(0);
  other.join();
}

void report(benchmark::State& state, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["of_meeting_pct"] = seconds / kMeetingSeconds * 100.0;
}

template <class Fn>
double timed(Fn fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The segments the fake backend gives for a track's plan, on the track's time line.
std::vector<CloudSegment> backend_segments(const std::vector<transcribe::ChunkPlan>& plan, int track) {
  std::vector<CloudSegment> out;
  int n = 0;
  for (const auto& c : plan) {
    const double seconds = static_cast<double>(c.end_sample - c.start_sample) / kRate;
    ++n;
    for (int k = 0; 4.0 * k + 3.0 <= seconds; ++k) {
      const std::string w = std::to_string(track) + "x" + std::to_string(n) + "x" + std::to_string(k);
      out.push_back({"we talked about item " + w + " and the plan for " + w, c.start_ms + 4000 * k,
                     c.start_ms + 4000 * k + 3500, 0.1, -0.2, 1.2});
    }
  }
  return out;
}

// ---- Stages ------------------------------------------------------------------------------

void BM_WavRead(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    report(state, timed([&] {
             both_tracks([&](int t) {
               auto samples = transcribe::read_wav_16k(w.wav(t ? "sys" : "mic"));
               if (!samples) fail("WAV read: " + samples.error());
               benchmark::DoNotOptimize(samples);
             });
           }));
  }
}

void BM_Vad(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    report(state, timed([&] {
             both_tracks([&](int t) {
               auto gaps = transcribe::vad_silence_gaps(t ? w.sys : w.mic, kTestData / "ggml-silero-v5.1.2.bin");
               if (!gaps) fail("VAD: " + gaps.error());
               (t ? w.sys_gaps : w.mic_gaps) = *std::move(gaps);
             });
           }));
  }
}

void BM_Planning(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    report(state, timed([&] {
             for (int t = 0; t < 2; ++t) {
               const auto& gaps = t ? w.sys_gaps : w.mic_gaps;
               const std::uint64_t n = (t ? w.sys : w.mic).size();
               (t ? w.sys_plan : w.mic_plan) = transcribe::plan_chunks(n, gaps);
               benchmark::DoNotOptimize(transcribe::speech_ranges_ms(n, gaps));
             }
           }));
  }
  state.counters["chunks"] = static_cast<double>(w.mic_plan.size() + w.sys_plan.size());
}

void BM_UploadEncoding(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    report(state, timed([&] {
             both_tracks([&](int t) {
               const auto& plan = t ? w.sys_plan : w.mic_plan;
               const auto& samples = t ? w.sys : w.mic;
               std::atomic<std::size_t> next{0};
               std::vector<std::jthread> uploads;
               for (std::size_t k = 0; k < transcribe::kCloudUploadsPerTrack; ++k) {
                 uploads.emplace_back([&] {
                   for (std::size_t i; (i = next++) < plan.size();) {
                     if (plan[i].speech_ms < 500) continue;
                     std::span<const float> chunk(samples.data() + plan[i].start_sample,
                                                  plan[i].end_sample - plan[i].start_sample);
                     benchmark::DoNotOptimize(transcribe::encode_ogg_opus(chunk));
                   }
                 });
               }
             });
           }));
  }
}

void BM_Filters(benchmark::State& state) {
  World& w = world();
  const auto mic = backend_segments(w.mic_plan, 0);
  const auto sys = backend_segments(w.sys_plan, 1);
  for (auto _ : state) {
    report(state, timed([&] {
             auto m = transcribe::filter_segments(mic, "you", transcribe::speech_ranges_ms(w.mic.size(), w.mic_gaps));
             auto s = transcribe::filter_segments(sys, "them", transcribe::speech_ranges_ms(w.sys.size(), w.sys_gaps));
             benchmark::DoNotOptimize(transcribe::split_bleed(std::move(m.kept), s.kept));
           }));
  }
  state.counters["segments"] = static_cast<double>(mic.size() + sys.size());
}

void BM_Rows(benchmark::State& state) {
  World& w = world();
  std::vector<LabelledSegment> kept;
  for (const auto& s : backend_segments(w.mic_plan, 0)) kept.push_back({s.text, "you", s.start_ms, s.end_ms});
  for (const auto& s : backend_segments(w.sys_plan, 1)) kept.push_back({s.text, "them", s.start_ms, s.end_ms});
  std::ranges::stable_sort(kept, {}, &LabelledSegment::start_ms);
  const std::vector<LabelledSegment> filtered(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 10));
  auto ctx = w.context(nullptr);
  for (auto _ : state) {
    std::expected<void, std::string> r;
    report(state, timed([&] { r = transcribe::replace_transcript(ctx, kept, filtered); }));
    if (!r) fail(r.error());
  }
  state.counters["rows"] = static_cast<double>(kept.size() + filtered.size());
}

void BM_Archive(benchmark::State& state) {
  World& w = world();
  const fs::path out = w.dir / "archive-bench";
  for (auto _ : state) {
    std::expected<void, std::string> r;
    std::expected<void, std::string> rs;
    report(state, timed([&] {
             both_tracks([&](int t) {
               (t ? rs : r) = transcribe::write_archive(w.wav(t ? "sys" : "mic"), out / (t ? "sys.ogg" : "mic.ogg"));
             });
           }));
    if (r && !rs) r = rs;
    if (!r) fail(r.error());
  }
}

// Arg 0: a quiet machine; 1: with the load generator running.
void BM_EndToEnd(benchmark::State& state) {
  using std::chrono::steady_clock;
  const auto seconds = [](steady_clock::duration d) { return std::chrono::duration<double>(d).count(); };
  World& w = world();
  for (auto _ : state) {
    w.write_wavs("m-1");  // the previous run archived and removed them
    w.backend.reset();
    auto signal = std::make_shared<ReadySignal>();
    auto ready = signal->ready.get_future();
    LoadGenerator load(state.range(0) == 1);
    std::stop_source program_end;  // the stop the program's end gives a job
    auto ctx = w.context(signal);
    ctx.stop = program_end.get_token();
    const auto t0 = steady_clock::now();
    auto run = std::async(std::launch::async, [ctx = std::move(ctx)]() mutable {
      transcribe::run_transcription_job(std::move(ctx));
      return steady_clock::now();
    });
    // Stops the run and waits for it to end; `why` is what the wait gave up on.
    const auto stop_run = [&](const std::string& why) {
      program_end.request_stop();
      if (run.wait_for(kStoppedLimit) != std::future_status::ready)
        fail(why + ", and the run had not ended " + std::to_string(kStoppedLimit.count()) + " s after its stop");
    };
    if (ready.wait_until(t0 + kReadyLimit) != std::future_status::ready) {
      const std::string why =
          "gave up waiting for TranscriptReady " + std::to_string(kReadyLimit.count()) + " s after the run's start";
      stop_run(why);
      fail(why + "; the run was stopped");
    }
    if (!ready.get()) {
      if (run.wait_for(kStoppedLimit) != std::future_status::ready) stop_run("the run sent TranscriptError");
      fail("the run ended without TranscriptReady");
    }
    const double to_ready = seconds(signal->at - t0);
    const auto run_deadline = std::max(t0 + kRunLimit, signal->at + kAfterReadyLimit);
    const bool ended = run.wait_until(run_deadline) == std::future_status::ready;
    double run_s = seconds(run_deadline - t0);
    if (ended) {
      run_s = seconds(run.get() - t0);
      if (std::filesystem::exists(w.wav("mic"))) fail("the run kept its WAV files (archiving failed)");
    } else {
      const std::string why = "gave up waiting for the run's end (its archive) " + std::to_string(static_cast<int>(run_s)) +
                              " s after its start";
      stop_run(why);
      std::printf("pipeline_bench: %s %s: run_pct is the floor it reached\n", why.c_str(),
                  state.range(0) == 1 ? "beside the load" : "on the quiet machine");
      std::fflush(stdout);
      state.SetLabel("run stopped: run_pct is a floor");
    }
    report(state, to_ready);
    state.counters["ready_pct"] = to_ready / kMeetingSeconds * 100.0;
    state.counters["run_pct"] = run_s / kMeetingSeconds * 100.0;
    state.counters["run_ended"] = ended ? 1.0 : 0.0;
    state.counters["backend_pct"] = w.backend.answering_seconds() / kMeetingSeconds * 100.0;
    state.counters["ours_pct"] = (to_ready - w.backend.answering_seconds()) / kMeetingSeconds * 100.0;
  }
}

BENCHMARK(BM_WavRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Planning)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadEncoding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Archive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEnd)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
