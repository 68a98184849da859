// Synchronous FFT resampler for one mono track: every block of input_frames() samples
// gives exactly output_frames() samples, so a 20 ms capture chunk always becomes 20 ms of
// output (320 samples at 16 kHz for every capture rate divisible by 50) and the recording
// files never drift from the capture clock.
//
// Each block is filtered by a Kaiser-windowed sinc low-pass (stop band from the lower of
// the two Nyquist frequencies) in the frequency domain, its spectrum cut or padded to the
// output length, and the blocks are joined by overlap-add. The output lags the input by
// half a block (10 ms for 20 ms blocks). Equal rates pass through unchanged, without lag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace orvane::capture {

class Resampler {
 public:
  // Highest rate accepted on either side.
  static constexpr std::uint32_t kMaxRate = 768'000;

  // Fails for a rate of 0 or above kMaxRate. The block is 20 ms when both rates are
  // divisible by 50; otherwise the shortest block of at least 20 ms that maps to a whole
  // number of output samples (at most one second).
  static std::expected<Resampler, std::string> create(std::uint32_t input_rate,
                                                      std::uint32_t output_rate);

  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  std::size_t input_frames() const noexcept;
  std::size_t output_frames() const noexcept;
  // How far the output lags the input, in output samples (0 for equal rates).
  double delay_frames() const noexcept;

  // Resamples one block: `in` must hold exactly input_frames() samples and `out` room for
  // output_frames(), of which all are written. No allocation, no lock.
  std::expected<void, std::string> process(std::span<const float> in, std::span<float> out);

  // Forgets the tail of the previous block, as if newly created.
  void reset() noexcept;

 private:
  struct Impl;
  explicit Resampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::capture
