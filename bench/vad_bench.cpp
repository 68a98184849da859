// Voice-activity detection speed in multiples of real time, at 1, 2 and 4 detector
// threads: one track alone, and two tracks at once (what a transcription job does).
//
// Input: the 11 s speech sample of the test data repeated to two minutes; the real Silero
// model. Each run loads the model, detects and frees it, as vad_silence_gaps does for a
// track. After the runs main prints x real time per setting and each setting's speed
// relative to one thread in the same run; threads_per_track() is what this machine gets.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/wav.h"
#include "transcribe/threads.h"
#include "transcribe/vad.h"

namespace {

using namespace orvane;

constexpr double kSeconds = 120.0;

// The project's test data (ORVANE_TEST_DATA_DIR overrides it).
std::filesystem::path test_data(const char* name) {
  const char* dir = std::getenv("ORVANE_TEST_DATA_DIR");
  if (dir && *dir) return std::filesystem::path(dir) / name;
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/data" / name;
}
const std::filesystem::path kModel = test_data("ggml-silero-v5.1.2.bin");
const std::filesystem::path kSpeech = test_data("jfk.wav");

const std::vector<float>& speech() {
  static const std::vector<float> track = [] {
    auto audio = capture::read_wav(kSpeech);
    if (!audio) {
      std::fprintf(stderr, "%s\n", audio.error().c_str());
      std::exit(1);
    }
    const std::vector<float> clip = capture::to_mono(*audio);
    std::vector<float> out;
    while (out.size() < std::size_t(kSeconds * 16000)) out.insert(out.end(), clip.begin(), clip.end());
    out.resize(std::size_t(kSeconds * 16000));
    return out;
  }();
  return track;
}

// Best x real time per (tracks, threads), for the summary.
std::map<std::pair<int, int>, double> g_best;

void run_track(int threads) {
  auto gaps = transcribe::vad_silence_gaps(speech(), kModel, threads);
  if (!gaps) {
    std::fprintf(stderr, "%s\n", gaps.error().c_str());
    std::exit(1);
  }
  benchmark::DoNotOptimize(gaps->data());
}

void BM_vad(benchmark::State& state) {
  const int tracks = int(state.range(0));
  const int threads = int(state.range(1));
  speech();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (tracks == 1) {
      run_track(threads);
    } else {
      std::jthread other([threads] { run_track(threads); });
      run_track(threads);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto& best = g_best[{tracks, threads}];
    best = std::max(best, kSeconds / elapsed);  // per track: each track is kSeconds long
  }
  state.counters["x_real_time_per_track"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_vad)
    ->ArgNames({"tracks", "threads"})
    ->ArgsProduct({{1, 2}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  transcribe::quiet_whisper_log();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nVAD speed, %.0f s of speech per track, best of the repetitions (x real time per track):\n", kSeconds);
  for (int tracks : {1, 2}) {
    const double reference = g_best[{tracks, 1}];
    for (int threads : {1, 2, 4}) {
      const double x = g_best[{tracks, threads}];
      if (x == 0) continue;
      std::printf("  %d track%s, %d thread%s: %7.1fx real time  (%.2f of 1 thread)\n", tracks,
                  tracks == 1 ? " " : "s", threads, threads == 1 ? " " : "s", x, reference > 0 ? x / reference : 0.0);
    }
  }
  std::printf("  this machine: %u cores available, threads_per_track() = %d\n", transcribe::available_cores(),
              transcribe::threads_per_track());
  return 0;
}
