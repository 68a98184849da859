// Our Ogg Opus archive writer against opusenc (opus-tools) on the same input in the same
// run. The input is two minutes of real speech (the test-data sample, looped) as a 16 kHz
// mono 32-bit float WAV file, the format the recorder writes.
//
// - archive_writer: write_archive, WAV file in, synced .ogg file out (what a meeting's
//   archiving costs per track);
// - encode_only: encode_ogg_opus on samples already in memory;
// - opusenc: `opusenc --quiet --bitrate 48 in.wav out.ogg`, its defaults otherwise
//   (complexity 10, where libopus's default, which we keep, is 9);
// - opusenc_comp9: the same at complexity 9, our encoder's setting.
// All times are wall-clock (opusenc runs in a child process). After the runs main prints
// each reference's time over ours: above 1 means ours is faster; the target is at least 1
// against opusenc.
//
// The speech sample is looked up at $ORVANE_BENCH_SPEECH, else at the test-data folder
// beside the checkout.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/wav.h"
#include "support/ratio_reporter.h"
#include "transcribe/archive.h"
#include "transcribe/ogg_opus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr double kSeconds = 120.0;

fs::path speech_source() {
  if (const char* env = std::getenv("ORVANE_BENCH_SPEECH")) return env;
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "jfk.wav";
}

struct Input {
  fs::path dir;
  fs::path wav;
  std::vector<float> samples;
};

const Input& input() {
  static const Input in = [] {
    Input i;
    i.dir = fs::temp_directory_path() / ("orvane-opus-bench-" + std::to_string(::getpid()));
    fs::create_directories(i.dir);
    i.wav = i.dir / "speech.wav";
    auto audio = capture::read_wav(speech_source());
    if (!audio || audio->sample_rate != 16000) {
      std::fprintf(stderr, "speech sample %s: %s\n", speech_source().c_str(),
                   audio ? "not 16 kHz" : audio.error().c_str());
      std::exit(1);
    }
    const std::vector<float> speech = capture::to_mono(*audio);
    i.samples.resize(static_cast<std::size_t>(16000 * kSeconds));
    for (std::size_t k = 0; k < i.samples.size(); ++k) i.samples[k] = speech[k % speech.size()];
    if (auto ok = transcribe::write_wav_16k(i.wav, i.samples); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      std::exit(1);
    }
    return i;
  }();
  return in;
}

// Runs opusenc with `args` after the program name; false when it could not run or failed.
bool run_opusenc(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = "opusenc";
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "opusenc", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_archive_writer(benchmark::State& state) {
  const Input& in = input();
  const fs::path ogg = transcribe::archive_path(in.dir, "bench", "mic");
  for (auto _ : state) {
    if (auto ok = transcribe::write_archive(in.wav, ogg); !ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(ogg));
}

void BM_encode_only(benchmark::State& state) {
  const Input& in = input();
  std::size_t size = 0;
  for (auto _ : state) {
    auto stream = transcribe::encode_ogg_opus(in.samples);
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      break;
    }
    size = stream->size();
    benchmark::DoNotOptimize(stream->data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void opusenc_with(benchmark::State& state, std::vector<std::string> options) {
  const Input& in = input();
  const fs::path out = in.dir / "opusenc.ogg";
  options.insert(options.begin(), {"--quiet", "--bitrate", "48"});
  options.push_back(in.wav.string());
  options.push_back(out.string());
  for (auto _ : state) {
    if (!run_opusenc(options)) {
      state.SkipWithError("opusenc failed or is not installed (Debian package opus-tools)");
      break;
    }
  }
  if (fs::exists(out)) state.counters["bytes"] = static_cast<double>(fs::file_size(out));
}

void BM_opusenc(benchmark::State& state) { opusenc_with(state, {}); }
void BM_opusenc_comp9(benchmark::State& state) { opusenc_with(state, {"--comp", "9"}); }

#define OPUS_BENCHMARK(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)
OPUS_BENCHMARK(BM_archive_writer);
OPUS_BENCHMARK(BM_encode_only);
OPUS_BENCHMARK(BM_opusenc);
OPUS_BENCHMARK(BM_opusenc_comp9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto seconds = [&](const char* name) { return reporter.real_s(name); };
  const double ours = seconds("BM_archive_writer");
  std::printf("\n%.0f s of 16 kHz speech, median wall time per run\n", kSeconds);
  for (const char* name : {"BM_archive_writer", "BM_encode_only", "BM_opusenc", "BM_opusenc_comp9"}) {
    if (const double s = seconds(name); s > 0)
      std::printf("  %-18s %8.1f ms  %6.0fx real time\n", name + 3, s * 1000, kSeconds / s);
  }
  if (ours > 0) {
    std::printf("\nreference time / archive_writer time (target: at least 1 against opusenc)\n");
    for (const char* name : {"BM_opusenc", "BM_opusenc_comp9"}) {
      if (const double s = seconds(name); s > 0) std::printf("  %-18s %6.2f\n", name + 3, s / ours);
    }
  }
  std::error_code ignored;
  fs::remove_all(input().dir, ignored);
  benchmark::Shutdown();
}
