// A long recording through a private sound server while every core is kept busy:
// the capture rings must lose no sample, each recording file must be as long as the
// wall-clock time it covers (within 100 ms), and the steady tone played into each track
// for the whole run must be whole in its file: no silent stretch, no break in the
// waveform. The references are the steady clock of this run and a floor recorded in the
// same run: a plain recorder (libpulse's simple API, none of the program's placement)
// records the same two sources of the same server for the same time, and its recordings
// are checked as the files are. The report gives each file's and each floor recording's
// length / wall time, the difference in milliseconds, and their silent stretches and
// breaks, so that what the server and its players lose under load is told apart from what
// the program loses.
//
//   recording_bench [seconds] [pulseaudio|pipewire]
//
// (default 600 s, ten times what a capture ring holds, through PulseAudio; `recording_bench
// 3600` for an hour, `recording_bench 60 pipewire` for a short run
// through PipeWire with pipewire-pulse and WirePlumber; ORVANE_BENCH_SERVER names the
// server too.)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture/mixer.h"
#include "capture/pipeline.h"
#include "capture/wav.h"
#include "runtime/bounded.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "support/plain_recorder.h"
#include "support/sound_servers.h"
#include "support/tone_continuity.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

long g_seconds = 600;
test::ServerKind g_server = test::ServerKind::pulseaudio;

// A steady tone of `freq` Hz into `sink`, for as long as the handle lives: the server's
// own sine source where it has one (PulseAudio), else a player fed by sox.
std::expected<test::ChildProcess, std::string> play_tone(const test::SoundServer& server, const std::string& sink,
                                                         double freq) {
  if (g_server == test::ServerKind::pulseaudio) {
    if (server.pactl({"load-module", "module-sine", "sink=" + sink, "frequency=" + std::to_string(int(freq))}) != 0) {
      return std::unexpected(std::string("module-sine cannot be loaded"));
    }
    return test::ChildProcess();
  }
  const std::string command = "sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 1 - synth " +
                              std::to_string(g_seconds + 120) + " sine " + std::to_string(int(freq)) +
                              " vol 0.5 | pacat --server=" + server.server() + " -d " + sink +
                              " --raw --format=float32le --rate=48000 --channels=1 --latency-msec=2000";
  auto pid = test::pulse_detail::spawn({"sh", "-c", command});
  if (!pid) return std::unexpected(pid.error());
  return test::ChildProcess(*pid);
}

// Keeps every core busy until stopped.
class Load {
 public:
  Load() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this, i] {
        double x = 1.0 + i;
        while (!stop_.load(std::memory_order_relaxed)) x = std::sqrt(x * x + 1.0);
        sink_.fetch_add(static_cast<long>(x) & 1, std::memory_order_relaxed);
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sink_{0};
  std::vector<std::thread> threads_;
};

// Drops what a ring holds; true once it had something.
bool drain(runtime::SampleRing& ring) {
  std::vector<float> chunk(4096);
  bool any = false;
  while (ring.pop(chunk) > 0) any = true;
  return any;
}

void BM_LongRecordingUnderLoad(benchmark::State& state) {
  for (auto _ : state) {
    if (!test::server_available(g_server)) {
      state.SkipWithError((std::string(test::server_name(g_server)) + " is not installed").c_str());
      return;
    }
    auto daemon = test::start_server(g_server);
    if (!daemon) {
      state.SkipWithError(daemon.error().c_str());
      return;
    }
    const auto work = (*daemon)->dir() / "bench";
    std::filesystem::create_directories(work);

    // A tone into each track for the whole run: 440 Hz into the virtual microphone, 660 Hz
    // into the playback device.
    constexpr double kMicTone = 440, kSysTone = 660;
    auto mic_tone_player = play_tone(**daemon, (*daemon)->mic_sink(), kMicTone);
    auto sys_tone_player = play_tone(**daemon, (*daemon)->default_sink(), kSysTone);
    if (!mic_tone_player || !sys_tone_player) {
      state.SkipWithError((!mic_tone_player ? mic_tone_player.error() : sys_tone_player.error()).c_str());
      return;
    }

    auto [errors_tx, errors_rx] = runtime::bounded<capture::CaptureErrorMsg>(8);
    auto pipeline = capture::start_capture(std::move(errors_tx));
    if (!pipeline) {
      state.SkipWithError(("start_capture: " + pipeline.error()).c_str());
      return;
    }
    // Wait until both streams deliver, so that the files cover exactly the measured time.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !(drain(*pipeline->mic_consumer) && drain(*pipeline->sys_consumer));) {
      if (std::chrono::steady_clock::now() > until) {
        state.SkipWithError("no audio from the private server");
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The floor: the same sources recorded plainly at the files' rate, from before the
    // measured time to after it; marks taken at its start and end cut out the same stretch.
    std::string floor_error;
    auto mic_floor = test::PlainRecorder::start((*daemon)->server(), (*daemon)->virtual_mic(),
                                                 capture::kRecordingRate, &floor_error);
    auto sys_floor = mic_floor ? test::PlainRecorder::start((*daemon)->server(), (*daemon)->default_sink() + ".monitor",
                                                             capture::kRecordingRate, &floor_error)
                               : nullptr;
    if (!mic_floor || !sys_floor) {
      state.SkipWithError(floor_error.c_str());
      return;
    }
    auto files = capture::open_recording_files(work / "bench_mic.wav", work / "bench_sys.wav");
    if (!files) {
      state.SkipWithError(files.error().c_str());
      return;
    }

    Load load;
    runtime::SystemClock clock;
    auto [levels_tx, levels_rx] = runtime::watch(capture::AudioLevels{});
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    drain(*pipeline->mic_consumer);
    drain(*pipeline->sys_consumer);
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t mic_floor_from = mic_floor->mark(), sys_floor_from = sys_floor->mark();
    std::thread mixer([&, files = std::move(*files), levels = std::move(levels_tx),
                       stop = std::move(stop_rx)]() mutable {
      capture::run_mixer(pipeline->sys_consumer, pipeline->mic_consumer, pipeline->mic_sample_rate,
                         pipeline->sys_sample_rate, std::move(levels), std::move(files), std::move(stop),
                         std::make_shared<std::atomic<bool>>(false), clock);
    });
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    (void)stop_tx.send(std::monostate{});
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t mic_floor_to = mic_floor->mark(), sys_floor_to = sys_floor->mark();
    mixer.join();
    const std::uint64_t mic_lost = pipeline->mic_lost->load();
    const std::uint64_t sck_lost = pipeline->sck_lost->load();
    pipeline->loopback.reset();
    pipeline->mic_stream.reset();
    const auto mic_floor_samples = mic_floor->between(mic_floor_from, mic_floor_to);
    const auto sys_floor_samples = sys_floor->between(sys_floor_from, sys_floor_to);
    const std::string mic_floor_error = mic_floor->error(), sys_floor_error = sys_floor->error();
    mic_floor.reset();
    sys_floor.reset();

    auto mic = capture::read_wav(work / "bench_mic.wav");
    auto sys = capture::read_wav(work / "bench_sys.wav");
    if (!mic || !sys) {
      state.SkipWithError("the recording files cannot be read");
      return;
    }
    const double wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double mic_ms = mic->samples.size() / 16.0;
    const double sys_ms = sys->samples.size() / 16.0;
    state.SetIterationTime(wall_ms / 1000.0);
    state.counters["busy_threads"] = load.threads();
    state.counters["wall_ms"] = wall_ms;
    state.counters["mic_file_ms"] = mic_ms;
    state.counters["sys_file_ms"] = sys_ms;
    state.counters["mic_drift_ms"] = mic_ms - wall_ms;
    state.counters["sys_drift_ms"] = sys_ms - wall_ms;
    state.counters["mic_ratio"] = mic_ms / wall_ms;
    state.counters["sys_ratio"] = sys_ms / wall_ms;
    state.counters["mic_lost"] = static_cast<double>(mic_lost);
    state.counters["sck_lost"] = static_cast<double>(sck_lost);
    const auto mic_tone = test::check_tone(mic->samples, capture::kRecordingRate, kMicTone);
    const auto sys_tone = test::check_tone(sys->samples, capture::kRecordingRate, kSysTone);
    state.counters["mic_silent_stretches"] = static_cast<double>(mic_tone.silences.size());
    state.counters["mic_silent_ms"] = mic_tone.silent_s() * 1000;
    state.counters["mic_breaks"] = static_cast<double>(mic_tone.breaks.size());
    state.counters["sys_silent_stretches"] = static_cast<double>(sys_tone.silences.size());
    state.counters["sys_silent_ms"] = sys_tone.silent_s() * 1000;
    state.counters["sys_breaks"] = static_cast<double>(sys_tone.breaks.size());
    const auto mic_floor_tone = test::check_tone(mic_floor_samples, capture::kRecordingRate, kMicTone);
    const auto sys_floor_tone = test::check_tone(sys_floor_samples, capture::kRecordingRate, kSysTone);
    const double mic_floor_ms = mic_floor_samples.size() * 1000.0 / capture::kRecordingRate;
    const double sys_floor_ms = sys_floor_samples.size() * 1000.0 / capture::kRecordingRate;
    state.counters["floor_mic_drift_ms"] = mic_floor_ms - wall_ms;
    state.counters["floor_sys_drift_ms"] = sys_floor_ms - wall_ms;
    state.counters["floor_mic_silent_stretches"] = static_cast<double>(mic_floor_tone.silences.size());
    state.counters["floor_mic_breaks"] = static_cast<double>(mic_floor_tone.breaks.size());
    state.counters["floor_sys_silent_stretches"] = static_cast<double>(sys_floor_tone.silences.size());
    state.counters["floor_sys_breaks"] = static_cast<double>(sys_floor_tone.breaks.size());
    const bool whole = mic_tone.level > 0 && sys_tone.level > 0 && mic_tone.silences.empty() &&
                       sys_tone.silences.empty() && mic_tone.breaks.empty() && sys_tone.breaks.empty();
    const bool ok = whole && mic_lost == 0 && sck_lost == 0 && std::abs(mic_ms - wall_ms) <= 100.0 &&
                    std::abs(sys_ms - wall_ms) <= 100.0;
    state.counters["pass"] = ok ? 1 : 0;
    std::fprintf(stderr,
                 "[recording_bench] %s, %ld s under %u busy threads: wall %.1f ms, mic file %.1f ms (%+.1f), "
                 "sys file %.1f ms (%+.1f), lost mic=%llu sys=%llu -> %s\n",
                 test::server_name(g_server), g_seconds, load.threads(), wall_ms, mic_ms, mic_ms - wall_ms, sys_ms, sys_ms - wall_ms,
                 static_cast<unsigned long long>(mic_lost), static_cast<unsigned long long>(sck_lost),
                 ok ? "PASS" : "FAIL");
    std::fprintf(stderr,
                 "[recording_bench] floor (plain recorder, same sources and time): mic %.1f ms (%+.1f), "
                 "sys %.1f ms (%+.1f)%s%s\n",
                 mic_floor_ms, mic_floor_ms - wall_ms, sys_floor_ms, sys_floor_ms - wall_ms,
                 mic_floor_error.empty() ? "" : (", mic " + mic_floor_error).c_str(),
                 sys_floor_error.empty() ? "" : (", sys " + sys_floor_error).c_str());
    for (const auto& [name, tone] : {std::pair{"mic", &mic_tone}, std::pair{"sys", &sys_tone},
                                     std::pair{"floor mic", &mic_floor_tone}, std::pair{"floor sys", &sys_floor_tone}}) {
      std::fprintf(stderr, "[recording_bench] %s tone (level %.3f): %s\n", name, tone->level, tone->summary().c_str());
      std::size_t shown = 0;
      for (const auto& s : tone->silences) {
        if (shown++ == 10) break;
        std::fprintf(stderr, "[recording_bench]   %s silent %.3f s at %.3f s\n", name, s.length_s, s.at_s);
      }
      shown = 0;
      for (const auto& b : tone->breaks) {
        if (shown++ == 10) break;
        std::fprintf(stderr, "[recording_bench]   %s break %.1f ms at %.3f s\n", name, b.length_s * 1000, b.at_s);
      }
    }
  }
}
BENCHMARK(BM_LongRecordingUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // A plain number is the recording length in seconds, a server's name the server; the
  // rest goes to the benchmark library.
  const auto server_named = [](std::string_view name) -> std::optional<test::ServerKind> {
    for (const auto kind : {test::ServerKind::pulseaudio, test::ServerKind::pipewire}) {
      if (name == test::server_name(kind)) return kind;
    }
    return std::nullopt;
  };
  if (const char* named = std::getenv("ORVANE_BENCH_SERVER"); named && *named) {
    const auto kind = server_named(named);
    if (!kind) {
      std::fprintf(stderr, "ORVANE_BENCH_SERVER: unknown sound server %s (pulseaudio or pipewire)\n", named);
      return 1;
    }
    g_server = *kind;
  }
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const long n = std::strtol(argv[i], &end, 10);
    if (*argv[i] != '-' && *end == '\0' && n > 0)
      g_seconds = n;
    else if (const auto kind = server_named(argv[i]))
      g_server = *kind;
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
