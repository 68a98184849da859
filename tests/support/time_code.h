// A time-coded signal for clock tests: every 100 ms slot of it is two tones whose
// frequencies spell the slot's number (1600 slots, 160 s, before the code repeats), so a
// test finds where in a recorded track each moment of what was played landed, not only
// the track's length.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

namespace orvane::test {

inline constexpr double kSlotSeconds = 0.1;
inline constexpr int kDigits = 40;  // values of each of the two tones
inline constexpr int kSlots = kDigits * kDigits;

// The tones of digit `d`: the low one counts slots, the high one counts 40 slots.
inline double low_tone(int d) { return 300.0 + 50.0 * d; }
inline double high_tone(int d) { return 2300.0 + 50.0 * d; }

// `seconds` of the signal, mono at `rate`: slot k holds low_tone(k % 40) and
// high_tone(k / 40 % 40), each faded in and out over 5 ms so the slots do not click.
inline std::vector<float> time_code_signal(unsigned rate, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  const auto slot_len = static_cast<std::size_t>(kSlotSeconds * rate);
  const auto fade = static_cast<std::size_t>(0.005 * rate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto k = static_cast<int>(i / slot_len % kSlots);
    const std::size_t in_slot = i % slot_len;
    const double edge = std::min<double>({1.0, double(in_slot) / fade, double(slot_len - 1 - in_slot) / fade});
    const double t = double(i) / rate;
    const double v = std::sin(2 * std::numbers::pi * low_tone(k % kDigits) * t) +
                     std::sin(2 * std::numbers::pi * high_tone(k / kDigits % kDigits) * t);
    out[i] = static_cast<float>(0.25 * edge * v);
  }
  return out;
}

// Writes mono float samples as a WAV file (IEEE float) for a player program.
inline bool write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples, unsigned rate) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return static_cast<bool>(out);
}

// Where a slot of the signal landed in a track: the slot's number and the track time, in
// seconds, at which it starts.
struct FoundSlot {
  int slot = 0;
  double at = 0.0;
};

namespace time_code_detail {

inline double tone_power(const float* x, std::size_t n, double freq, unsigned rate) {
  const double w = 2 * std::numbers::pi * freq / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest of the 40 tones from `tone`, if it stands out from the rest.
template <class Tone>
inline int clear_digit(const float* x, std::size_t n, unsigned rate, Tone tone, double min_power) {
  double best = 0, second = 0;
  int digit = -1;
  for (int d = 0; d < kDigits; ++d) {
    const double p = tone_power(x, n, tone(d), rate);
    if (p > best) {
      second = best;
      best = p;
      digit = d;
    } else {
      second = std::max(second, p);
    }
  }
  return best >= min_power && best > 20 * second ? digit : -1;
}

}  // namespace time_code_detail

// Every slot found in `track` (mono at `rate`): 40 ms windows every 10 ms that hold one
// slot's two tones clearly, grouped by slot; a slot counts where at least three windows
// in a row name it, and it starts at the middle of those windows less half a slot.
inline std::vector<FoundSlot> find_slots(const std::vector<float>& track, unsigned rate) {
  namespace d = time_code_detail;
  const auto window = static_cast<std::size_t>(0.04 * rate);
  const auto hop = static_cast<std::size_t>(0.01 * rate);
  // A tone of amplitude 0.25 gives about (0.25 * window / 2)^2; a tenth of it is enough.
  const double min_power = 0.1 * std::pow(0.25 * window / 2, 2);
  std::map<int, std::vector<double>> centers;
  for (std::size_t from = 0; from + window <= track.size(); from += hop) {
    const float* x = track.data() + from;
    const int low = d::clear_digit(x, window, rate, low_tone, min_power);
    if (low < 0) continue;
    const int high = d::clear_digit(x, window, rate, high_tone, min_power);
    if (high < 0) continue;
    centers[high * kDigits + low].push_back((double(from) + window / 2.0) / rate);
  }
  std::vector<FoundSlot> found;
  // Each run of windows a slot apart from another run is a place of its own: a stretch
  // placed twice is found twice.
  for (const auto& [slot, at] : centers) {
    for (std::size_t from = 0; from < at.size();) {
      std::size_t to = from + 1;
      while (to < at.size() && at[to] - at[to - 1] < 0.015) ++to;
      if (to - from >= 3) found.push_back({slot, (at[from] + at[to - 1]) / 2 - kSlotSeconds / 2});
      from = to;
    }
  }
  std::sort(found.begin(), found.end(), [](const FoundSlot& a, const FoundSlot& b) { return a.at < b.at; });
  return found;
}

// Where each slot was first found in a recording, by slot number: for a plain client's
// recording, which places nothing twice.
inline std::vector<std::optional<double>> slot_places(const std::vector<FoundSlot>& found) {
  std::vector<std::optional<double>> at(kSlots);
  for (const auto& f : found) {
    if (!at[f.slot]) at[f.slot] = f.at;
  }
  return at;
}

// Where a plain client's recording puts each slot on another recording's clock (`shift`
// apart): where it received the slot, or, for a slot it did not receive, where the nearest
// slots received before and after put it (within 5 s of it).
struct DeliveredClock {
  const std::vector<std::optional<double>>& at;
  double shift = 0;

  std::vector<double> captured(int slot) const {
    if (at[slot]) return {*at[slot] + shift};
    constexpr int kNear = 50;
    std::vector<double> places;
    for (int k = slot - 1; k >= 0 && slot - k <= kNear; --k) {
      if (at[k]) {
        places.push_back(*at[k] + (slot - k) * kSlotSeconds + shift);
        break;
      }
    }
    for (int k = slot + 1; k < kSlots && k - slot <= kNear; ++k) {
      if (at[k]) {
        places.push_back(*at[k] - (k - slot) * kSlotSeconds + shift);
        break;
      }
    }
    return places;
  }
};

}  // namespace orvane::test
