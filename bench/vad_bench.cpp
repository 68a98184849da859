// Voice-activity detection speed in multiples of real time, at 1, 2 and 4 detector
// threads: one track alone, and two tracks at once (what a transcription job does); each
// on a quiet machine and again with a load generator running, as on a user's machine
// during a call.
//
// Input: the 11 s speech sample of the test data repeated to one minute; the real Silero
// model. Each run loads the model, detects and frees it, as vad_silence_gaps does for a
// track. The load generator keeps twice as many busy threads as the machine has cores
// (a load average of about 2 x cores). After the runs main prints, per setting, x real
// time quiet and loaded side by side and each against one thread per track in the same
// conditions; kVadThreadsPerTrack is what the transcription uses.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/wav.h"
#include "transcribe/threads.h"
#include "transcribe/vad.h"

namespace {

using namespace orvane;

constexpr double kSeconds = 60.0;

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
    if (!audio || audio->samples.empty()) {
      std::fprintf(stderr, "vad_bench: cannot read %s: %s\n", kSpeech.c_str(),
                   audio ? "no samples" : audio.error().c_str());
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

// Busy threads of plain arithmetic at normal priority, for the life of the object.
class LoadGenerator {
 public:
  explicit LoadGenerator(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
      workers_.emplace_back([this, i] {
        double x = 1.0 + i;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 100'000; ++k) x = x * 1.0000001 + 1e-9;
        sink_.fetch_add(x > 0 ? 1 : 0, std::memory_order_relaxed);
      });
  }
  ~LoadGenerator() { stop_ = true; }  // the jthreads join after the flag is set

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sink_{0};
  std::vector<std::jthread> workers_;
};

unsigned load_threads() { return 2 * transcribe::available_cores(); }

// Best x real time per (loaded, tracks, threads), for the summary.
std::map<std::tuple<int, int, int>, double> g_best;

void run_track(int threads) {
  auto gaps = transcribe::vad_silence_gaps(speech(), kModel, threads);
  if (!gaps) {
    std::fprintf(stderr, "vad_bench: %s\n", gaps.error().c_str());
    std::exit(1);
  }
  if (gaps->empty() || gaps->size() > 1000) {
    std::fprintf(stderr, "vad_bench: %zu silence gaps in repeated speech: the detector did not run\n", gaps->size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(gaps->data());
}

void BM_vad(benchmark::State& state) {
  const int loaded = int(state.range(0));
  const int tracks = int(state.range(1));
  const int threads = int(state.range(2));
  speech();
  for (auto _ : state) {
    std::optional<LoadGenerator> load;
    if (loaded) {
      load.emplace(load_threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the scheduler spread them
    }
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> others;
      for (int t = 1; t < tracks; ++t) others.emplace_back([threads] { run_track(threads); });
      run_track(threads);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    auto& best = g_best[{loaded, tracks, threads}];
    best = std::max(best, kSeconds / elapsed);  // per track: each track is kSeconds long
  }
  state.counters["x_real_time_per_track"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_vad)
    ->ArgNames({"loaded", "tracks", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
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
  if (g_best.empty()) return 0;

  std::printf("\nVAD speed, %.0f s of speech per track, best of the repetitions, x real time per track\n", kSeconds);
  std::printf("(loaded: %u busy threads beside the detector; ratios against 1 thread per track alike)\n\n",
              load_threads());
  std::printf("  tracks threads |    quiet  (of 1 thread) |   loaded  (of 1 thread)\n");
  for (int tracks : {1, 2}) {
    for (int threads : {1, 2, 4}) {
      std::printf("  %6d %7d |", tracks, threads);
      for (int loaded : {0, 1}) {
        const double x = g_best[{loaded, tracks, threads}];
        const double reference = g_best[{loaded, tracks, 1}];
        if (x == 0)
          std::printf("        -                |");
        else
          std::printf(" %7.1fx  (%5.2f)        |", x, reference > 0 ? x / reference : 0.0);
      }
      std::printf("\n");
    }
  }
  std::printf("\n  this machine: %u cores available; the transcription runs %d detector thread(s) per track\n",
              transcribe::available_cores(), transcribe::kVadThreadsPerTrack);
  return 0;
}
