#include "capture/resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

namespace orvane::capture {

namespace {

// Stop-band attenuation of the low-pass, in dB. With a block of n input samples the
// Kaiser filter has n + 1 taps, which puts the transition band at about 390 Hz for 20 ms
// blocks at any rate: the pass band reaches 7.6 kHz when going down to 16 kHz.
constexpr double kStopbandDb = 130.0;

struct FftrFree {
  void operator()(kiss_fftr_state* cfg) const noexcept { kiss_fftr_free(cfg); }
};
using Fftr = std::unique_ptr<kiss_fftr_state, FftrFree>;

// Taps of the low-pass for blocks of n input samples: a sinc of cut-off `cutoff`
// (cycles per input sample) centred on n / 2, Kaiser-windowed, summing to 1.
std::vector<double> lowpass_taps(std::size_t n, double cutoff) {
  const double beta = 0.1102 * (kStopbandDb - 8.7);
  const double norm = std::cyl_bessel_i(0.0, beta);
  const double centre = static_cast<double>(n) / 2.0;
  std::vector<double> taps(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) - centre;
    const double x = 2.0 * cutoff * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double r = n == 0 ? 0.0 : t / centre;  // -1 .. 1 across the taps
    const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    taps[i] = sinc * window;
  }
  const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
  for (double& tap : taps) tap /= sum;
  return taps;
}

}  // namespace

struct Resampler::Impl {
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  bool passthrough = false;
  std::size_t bins = 0;  // spectrum bins carried from input to output, Nyquist excluded

  Fftr forward;  // 2 * n_in real points
  Fftr inverse;  // 2 * n_out real points
  std::vector<kiss_fft_cpx> filter;     // low-pass spectrum, scaled for the inverse
  std::vector<float> time_in;           // block, then n_in zeros
  std::vector<kiss_fft_cpx> spec_in;    // n_in + 1 bins
  std::vector<kiss_fft_cpx> spec_out;   // n_out + 1 bins
  std::vector<float> time_out;          // 2 * n_out
  std::vector<float> overlap;           // second half of the previous block's output
};

std::expected<Resampler, std::string> Resampler::create(std::uint32_t input_rate,
                                                        std::uint32_t output_rate) {
  for (const std::uint32_t rate : {input_rate, output_rate}) {
    if (rate == 0 || rate > kMaxRate) {
      return std::unexpected("resampler: unsupported sample rate " + std::to_string(rate) + " Hz");
    }
  }
  auto impl = std::make_unique<Impl>();
  // The shortest block that maps to whole samples on both sides, repeated until it covers
  // 20 ms: exactly rate / 50 samples whenever both rates are divisible by 50.
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  const std::uint64_t min_in = input_rate / g;
  const std::uint64_t min_out = output_rate / g;
  const std::uint64_t wanted = std::max<std::uint64_t>(1, input_rate / 50);
  const std::uint64_t repeats = (wanted + min_in - 1) / min_in;
  impl->n_in = static_cast<std::size_t>(min_in * repeats);
  impl->n_out = static_cast<std::size_t>(min_out * repeats);
  impl->overlap.assign(impl->n_out, 0.0f);
  if (input_rate == output_rate) {
    impl->passthrough = true;
    return Resampler(std::move(impl));
  }

  const std::size_t n_in = impl->n_in;
  const std::size_t n_out = impl->n_out;
  impl->forward.reset(kiss_fftr_alloc(static_cast<int>(2 * n_in), 0, nullptr, nullptr));
  impl->inverse.reset(kiss_fftr_alloc(static_cast<int>(2 * n_out), 1, nullptr, nullptr));
  if (!impl->forward || !impl->inverse) return std::unexpected("resampler: cannot set up the FFT");

  // Stop band from the lower Nyquist frequency; the cut-off sits half a transition band
  // below it (Kaiser's estimate of the transition for n_in + 1 taps).
  const double stop = std::min(input_rate, output_rate) / 2.0 / input_rate;
  const double transition = (kStopbandDb - 8.0) / (2.285 * 2.0 * std::numbers::pi * n_in);
  const double cutoff = std::max(stop / 2.0, stop - transition / 2.0);
  const std::vector<double> taps = lowpass_taps(n_in, cutoff);

  impl->time_in.assign(2 * n_in, 0.0f);
  impl->spec_in.assign(n_in + 1, kiss_fft_cpx{0.0f, 0.0f});
  impl->spec_out.assign(n_out + 1, kiss_fft_cpx{0.0f, 0.0f});
  impl->time_out.assign(2 * n_out, 0.0f);
  impl->bins = std::min(n_in, n_out);

  // The taps fill n_in + 1 of the 2 * n_in points, so a block (n_in samples) convolved
  // with them fits the transform without wrapping round. Both transforms are unscaled:
  // 1 / (2 * n_in) brings the round trip back to unit gain.
  for (std::size_t i = 0; i < taps.size() && i < 2 * n_in; ++i) impl->time_in[i] = static_cast<float>(taps[i]);
  impl->filter.assign(n_in + 1, kiss_fft_cpx{0.0f, 0.0f});
  kiss_fftr(impl->forward.get(), impl->time_in.data(), impl->filter.data());
  const float scale = 1.0f / static_cast<float>(2 * n_in);
  for (kiss_fft_cpx& bin : impl->filter) {
    bin.r *= scale;
    bin.i *= scale;
  }
  std::fill(impl->time_in.begin(), impl->time_in.end(), 0.0f);
  return Resampler(std::move(impl));
}

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::size_t Resampler::input_frames() const noexcept { return impl_->n_in; }
std::size_t Resampler::output_frames() const noexcept { return impl_->n_out; }

double Resampler::delay_frames() const noexcept {
  return impl_->passthrough ? 0.0 : static_cast<double>(impl_->n_out) / 2.0;
}

std::expected<void, std::string> Resampler::process(std::span<const float> in, std::span<float> out) {
  Impl& s = *impl_;
  if (in.size() != s.n_in) {
    return std::unexpected("resampler: expected " + std::to_string(s.n_in) + " input samples, got " +
                           std::to_string(in.size()));
  }
  if (out.size() < s.n_out) {
    return std::unexpected("resampler: output needs room for " + std::to_string(s.n_out) +
                           " samples, has " + std::to_string(out.size()));
  }
  if (s.passthrough) {
    std::copy(in.begin(), in.end(), out.begin());
    return {};
  }

  std::copy(in.begin(), in.end(), s.time_in.begin());  // the second half stays zero
  kiss_fftr(s.forward.get(), s.time_in.data(), s.spec_in.data());
  for (std::size_t k = 0; k < s.bins; ++k) {
    const kiss_fft_cpx x = s.spec_in[k];
    const kiss_fft_cpx h = s.filter[k];
    s.spec_out[k] = {x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
  }
  // Bins from s.bins up stay zero: they lie in the stop band.
  kiss_fftri(s.inverse.get(), s.spec_out.data(), s.time_out.data());
  for (std::size_t m = 0; m < s.n_out; ++m) {
    out[m] = s.time_out[m] + s.overlap[m];
    s.overlap[m] = s.time_out[s.n_out + m];
  }
  return {};
}

void Resampler::reset() noexcept { std::fill(impl_->overlap.begin(), impl_->overlap.end(), 0.0f); }

}  // namespace orvane::capture
