// The mixer's resampling against real time, and our FFT resampler against libsoxr.
//
// Speed, on one core:
// - two_tracks: what the mixer does to 10 s of a recording: a 48 kHz stereo microphone
//   averaged to mono (as the capture callback does) and a 44.1 kHz mono system track, each
//   resampled to 16 kHz in 20 ms chunks;
// - end_to_end: run_mixer itself over rings holding those 10 s, writing both WAV files;
// - silence: 10 s of zeros at 48 kHz through our resampler, against 10 s of sound;
// - ours / soxr: 10 s of mono at 48 kHz and at 44.1 kHz through our resampler and through
//   libsoxr in its high-quality mode (SOXR_HQ, one thread), both fed 20 ms chunks.
// Quality, computed once outside the timing, for both resamplers on the same input:
// - pass band: a logarithmic sine sweep from 50 Hz to 7 kHz (inside both pass bands),
//   compared sample by sample with the ideal sweep at 16 kHz, delay removed: SNR in dB;
// - stop band: a sweep from 8.1 kHz to near the input's Nyquist frequency, which must not
//   reach the output at all: output power relative to input power, in dB.
// After the runs main prints the real-time factors, the speed ratio ours/soxr and both
// quality figures with the targets: mixer over 200x real time, quality within 3 dB of soxr.

#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/mixer.h"
#include "capture/resampler.h"
#include "runtime/clock.h"
#include "support/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr double kSeconds = 10.0;
constexpr double kPi = std::numbers::pi;

std::vector<float> noise_like(std::size_t n, unsigned seed) {
  // Deterministic broadband content (a sum of incommensurate tones), speech-like in level.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i + seed);
    v[i] = static_cast<float>(0.2 * std::sin(t * 0.0131) + 0.1 * std::sin(t * 0.173) + 0.05 * std::sin(t * 1.1));
  }
  return v;
}

const std::vector<float>& stereo_48k() {
  static const std::vector<float> v = noise_like(static_cast<std::size_t>(2 * 48000 * kSeconds), 1);
  return v;
}
const std::vector<float>& mono_44k() {
  static const std::vector<float> v = noise_like(static_cast<std::size_t>(44100 * kSeconds), 2);
  return v;
}
const std::vector<float>& mono_48k() {
  static const std::vector<float> v = noise_like(static_cast<std::size_t>(48000 * kSeconds), 3);
  return v;
}

capture::Resampler make(std::uint32_t rate) {
  auto r = capture::Resampler::create(rate, 16000);
  if (!r) {
    std::fprintf(stderr, "resampler: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Our resampler over `in` in its blocks; the output into `out` (resized to fit).
void run_ours(capture::Resampler& r, const std::vector<float>& in, std::vector<float>& out) {
  const std::size_t n = r.input_frames();
  const std::size_t m = r.output_frames();
  out.resize(in.size() / n * m);
  for (std::size_t b = 0; b < in.size() / n; ++b) {
    (void)r.process(std::span(in).subspan(b * n, n), std::span(out).subspan(b * m, m));
  }
}

struct Soxr {
  soxr_t s = nullptr;
  explicit Soxr(std::uint32_t rate) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    s = soxr_create(rate, 16000, 1, &err, &io, &q, &rt);
    if (err) {
      std::fprintf(stderr, "soxr: %s\n", err);
      std::exit(1);
    }
  }
  ~Soxr() { soxr_delete(s); }
};

// libsoxr over `in` in 20 ms chunks, flushed at the end so that its output starts and
// ends aligned with the input.
void run_soxr(std::uint32_t rate, const std::vector<float>& in, std::vector<float>& out) {
  Soxr sx(rate);
  const std::size_t n = rate / 50;
  out.resize(in.size() * 16000 / rate + 1000);
  std::size_t have = 0;
  for (std::size_t at = 0; at + n <= in.size(); at += n) {
    std::size_t done = 0;
    soxr_process(sx.s, in.data() + at, n, nullptr, out.data() + have, out.size() - have, &done);
    have += done;
  }
  std::size_t done = 0;
  soxr_process(sx.s, nullptr, 0, nullptr, out.data() + have, out.size() - have, &done);
  out.resize(have + done);
}

// --- speed ----------------------------------------------------------------------------

void BM_mixer_two_tracks(benchmark::State& state) {
  const auto& stereo = stereo_48k();
  const auto& sys = mono_44k();
  capture::Resampler mic_r = make(48000);
  capture::Resampler sys_r = make(44100);
  std::vector<float> mono(960), chunk_out(320);
  float sink = 0;
  for (auto _ : state) {
    for (std::size_t c = 0; c + 1920 <= stereo.size(); c += 1920) {
      for (std::size_t i = 0; i < 960; ++i) mono[i] = (stereo[c + 2 * i] + stereo[c + 2 * i + 1]) / 2.0f;
      (void)mic_r.process(mono, chunk_out);
      sink += chunk_out[7];
    }
    for (std::size_t c = 0; c + 882 <= sys.size(); c += 882) {
      (void)sys_r.process(std::span(sys).subspan(c, 882), chunk_out);
      sink += chunk_out[7];
    }
    benchmark::DoNotOptimize(sink);
  }
}

void BM_mixer_end_to_end(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("orvane-mixer-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto& stereo = stereo_48k();
  std::vector<float> mic(stereo.size() / 2);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2.0f;
  runtime::SystemClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    auto mic_ring = std::make_shared<runtime::SampleRing>(48000 * 60);
    auto sys_ring = std::make_shared<runtime::SampleRing>(44100 * 60);
    mic_ring->push(mic);
    sys_ring->push(mono_44k());
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    auto [level_tx, level_rx] = runtime::watch(capture::AudioLevels{});
    auto files = capture::open_recording_files(dir / "b_mic.wav", dir / "b_sys.wav");
    if (!files) {
      state.SkipWithError(files.error().c_str());
      break;
    }
    stop_tx.send({});  // the mixer drains both rings once and finalises
    state.ResumeTiming();
    capture::run_mixer(sys_ring, mic_ring, 48000, 44100, std::move(level_tx), std::move(*files), std::move(stop_rx),
                       std::make_shared<std::atomic<bool>>(false), clock);
  }
  fs::remove_all(dir);
}

template <std::uint32_t Rate>
void BM_resample_ours(benchmark::State& state) {
  const auto& in = Rate == 48000 ? mono_48k() : mono_44k();
  capture::Resampler r = make(Rate);
  std::vector<float> out;
  for (auto _ : state) {
    run_ours(r, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}

template <std::uint32_t Rate>
void BM_resample_soxr(benchmark::State& state) {
  const auto& in = Rate == 48000 ? mono_48k() : mono_44k();
  std::vector<float> out;
  for (auto _ : state) {
    run_soxr(Rate, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// A long gap of silence (a program stopped for a minute puts one into both tracks): 10 s of
// zeros at 48 kHz through our resampler, against the same length of sound.
void BM_resample_silence(benchmark::State& state) {
  const std::vector<float> in(mono_48k().size(), 0.0f);
  capture::Resampler r = make(48000);
  std::vector<float> out;
  for (auto _ : state) {
    run_ours(r, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}

#define MIXER_BENCHMARK(...) \
  BENCHMARK(__VA_ARGS__)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
MIXER_BENCHMARK(BM_mixer_two_tracks);
MIXER_BENCHMARK(BM_mixer_end_to_end)->Iterations(3);
MIXER_BENCHMARK(BM_resample_ours<48000>);
MIXER_BENCHMARK(BM_resample_soxr<48000>);
MIXER_BENCHMARK(BM_resample_ours<44100>);
MIXER_BENCHMARK(BM_resample_soxr<44100>);
MIXER_BENCHMARK(BM_resample_silence);

// --- quality --------------------------------------------------------------------------

constexpr double kSweepSeconds = 4.0;
constexpr double kFade = 0.05;

// Log sweep from f0 to f1 over kSweepSeconds with raised-cosine fades, amplitude 0.5.
double sweep(double t, double f0, double f1) {
  if (t < 0 || t > kSweepSeconds) return 0.0;
  double env = 1.0;
  if (t < kFade) env = 0.5 - 0.5 * std::cos(kPi * t / kFade);
  if (t > kSweepSeconds - kFade) env = 0.5 - 0.5 * std::cos(kPi * (kSweepSeconds - t) / kFade);
  const double k = std::log(f1 / f0);
  return 0.5 * env * std::sin(2 * kPi * f0 * kSweepSeconds / k * (std::exp(t * k / kSweepSeconds) - 1));
}

std::vector<float> sampled_sweep(std::uint32_t rate, double f0, double f1) {
  std::vector<float> v(static_cast<std::size_t>(rate * kSweepSeconds));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(sweep(static_cast<double>(i) / rate, f0, f1));
  return v;
}

struct Quality {
  double snr_db;   // pass band: ideal power over error power
  double stop_db;  // stop band: output power over input power
};

// `delay` is the resampler's lag in output samples. Both figures skip the fades.
Quality measure(std::uint32_t rate, double delay, bool soxr) {
  auto resample = [&](const std::vector<float>& in) {
    std::vector<float> out;
    if (soxr) {
      run_soxr(rate, in, out);
    } else {
      capture::Resampler r = make(rate);
      run_ours(r, in, out);
    }
    return out;
  };
  const auto from = static_cast<std::size_t>(16000 * 2 * kFade + delay);
  const auto to = static_cast<std::size_t>(16000 * (kSweepSeconds - 2 * kFade));

  const std::vector<float> pass = resample(sampled_sweep(rate, 50, 7000));
  double signal = 0, error = 0;
  for (std::size_t m = from; m < to && m < pass.size(); ++m) {
    const double ideal = sweep((static_cast<double>(m) - delay) / 16000.0, 50, 7000);
    signal += ideal * ideal;
    error += (pass[m] - ideal) * (pass[m] - ideal);
  }

  const double top = std::min(23500.0, 0.98 * rate / 2);
  const std::vector<float> stop_in = sampled_sweep(rate, 8100, top);
  const std::vector<float> stop_out = resample(stop_in);
  double in_power = 0, out_power = 0;
  std::size_t in_n = 0, out_n = 0;
  for (std::size_t i = from * rate / 16000; i < to * rate / 16000 && i < stop_in.size(); ++i, ++in_n)
    in_power += double(stop_in[i]) * stop_in[i];
  for (std::size_t m = from; m < to && m < stop_out.size(); ++m, ++out_n) out_power += double(stop_out[m]) * stop_out[m];
  return {10 * std::log10(signal / error), 10 * std::log10((out_power / out_n + 1e-30) / (in_power / in_n))};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto cpu = [&](const std::string& name) { return reporter.cpu_s(name); };
  std::printf("\nreal-time factor on one core (audio seconds per CPU second; target over 200x)\n");
  for (const char* name : {"BM_mixer_two_tracks", "BM_mixer_end_to_end"}) {
    if (const double s = cpu(name); s > 0) std::printf("  %-22s %8.0fx\n", name + 3, kSeconds / s);
  }
  if (const double silent = cpu("BM_resample_silence"), sound = cpu("BM_resample_ours<48000>"); silent > 0 && sound > 0) {
    std::printf("  %-22s %8.0fx  (%.0f times sound's)\n", "silence, 48 kHz", kSeconds / silent, sound / silent);
  }
  std::printf("\nours against libsoxr SOXR_HQ (speed: soxr CPU / ours CPU, above 1 means ours is faster)\n");
  std::printf("  %-6s %7s %10s %10s %10s %10s %10s %10s\n", "rate", "speed", "ours x", "soxr x", "SNR ours", "SNR soxr",
              "stop ours", "stop soxr");
  bool quality_ok = true;
  for (const std::uint32_t rate : {48000u, 44100u, 22050u, 32000u, 96000u}) {
    const std::string suffix = "<" + std::to_string(rate) + ">";
    const double ours_s = cpu("BM_resample_ours" + suffix);
    const double soxr_s = cpu("BM_resample_soxr" + suffix);
    const Quality ours = measure(rate, make(rate).delay_frames(), false);
    const Quality soxr = measure(rate, 0.0, true);
    quality_ok = quality_ok && ours.snr_db >= soxr.snr_db - 3 && ours.stop_db <= soxr.stop_db + 3;
    if (ours_s > 0 && soxr_s > 0) {
      std::printf("  %-6u %6.2fx %9.0fx %9.0fx", rate, soxr_s / ours_s, kSeconds / ours_s, kSeconds / soxr_s);
    } else {
      std::printf("  %-6u %7s %10s %10s", rate, "-", "-", "-");
    }
    std::printf(" %8.1fdB %8.1fdB %8.1fdB %8.1fdB\n", ours.snr_db, soxr.snr_db, ours.stop_db, soxr.stop_db);
  }
  std::printf("  quality within 3 dB of soxr (or better) at every rate: %s\n", quality_ok ? "yes" : "NO");
  benchmark::Shutdown();
}
