// How whole a recorded steady tone is: the silent stretches in it and the breaks in its
// waveform (a jump of phase where samples were left out or put in). A pure tone obeys
// x[n] = 2 cos(w) x[n-1] - x[n-2]; where a recorded sample departs from that by a good
// part of the tone's amplitude, the waveform broke there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace orvane::test {

struct Stretch {
  double at_s = 0;   // where it starts in the file
  double length_s = 0;
};

struct ToneContinuity {
  double level = 0;              // the tone's RMS, the median of 10 ms windows
  std::vector<Stretch> silences;  // runs of 10 ms windows below a quarter of that level
  std::vector<Stretch> breaks;    // runs of broken samples, those within 20 ms taken as one

  double silent_s() const {
    double sum = 0;
    for (const auto& s : silences) sum += s.length_s;
    return sum;
  }
  double longest_silence_s() const {
    double most = 0;
    for (const auto& s : silences) most = std::max(most, s.length_s);
    return most;
  }
  // "2 silent (1.18 s, longest 0.61 s at 225.93 s), 11 breaks (first at 225.94 s)".
  std::string summary() const {
    char buf[256];
    const auto longest = std::max_element(silences.begin(), silences.end(),
                                          [](const Stretch& a, const Stretch& b) { return a.length_s < b.length_s; });
    std::snprintf(buf, sizeof buf, "%zu silent (%.2f s, longest %.2f s at %.2f s), %zu breaks (first at %.2f s)",
                  silences.size(), silent_s(), longest_silence_s(), longest == silences.end() ? 0.0 : longest->at_s,
                  breaks.size(), breaks.empty() ? 0.0 : breaks.front().at_s);
    return buf;
  }
};

// `samples` at `rate` Hz should hold a tone of `frequency` Hz throughout; the first and last
// `edge_s` seconds are left out (the tone starts and ends there).
inline ToneContinuity check_tone(const std::vector<float>& samples, unsigned rate, double frequency,
                                 double edge_s = 0.5) {
  ToneContinuity out;
  const std::size_t window = rate / 100;
  const std::size_t edge = static_cast<std::size_t>(edge_s * rate);
  if (samples.size() < 2 * edge + 4 * window) return out;
  const std::size_t from = edge, to = samples.size() - edge;

  std::vector<double> rms;
  for (std::size_t at = from; at + window <= to; at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
    rms.push_back(std::sqrt(sum / window));
  }
  std::vector<double> sorted = rms;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  out.level = sorted[sorted.size() / 2];
  if (out.level <= 0) return out;

  std::vector<bool> silent(rms.size());
  for (std::size_t w = 0; w < rms.size(); ++w) silent[w] = rms[w] < out.level / 4;
  for (std::size_t w = 0; w < rms.size();) {
    if (!silent[w]) {
      ++w;
      continue;
    }
    std::size_t end = w;
    while (end < rms.size() && silent[end]) ++end;
    out.silences.push_back({double(from + w * window) / rate, double((end - w) * window) / rate});
    w = end;
  }

  const double c = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  const double limit = 0.3 * out.level * std::numbers::sqrt2;
  const std::size_t merge = rate / 50;
  std::size_t first = 0, last = 0;
  bool any = false;
  const auto close = [&] {
    if (any) out.breaks.push_back({double(first) / rate, double(last + 1 - first) / rate});
  };
  for (std::size_t i = from + 2; i < to; ++i) {
    const double residual = samples[i] - c * samples[i - 1] + samples[i - 2];
    if (std::abs(residual) <= limit) continue;
    if (!any || i - last > merge) {
      close();
      first = i;
      any = true;
    }
    last = i;
  }
  close();
  return out;
}

}  // namespace orvane::test
