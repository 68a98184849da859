// The mixer thread of a recording: the only reader of both capture rings. It resamples
// each track to 16 kHz in whole 20 ms chunks, appends them to one WAV file per track,
// publishes the tracks' levels and drops audio while the recording is paused.
//
// The files are opened before the thread starts (open_recording_files), so that a
// recording whose files cannot be created is refused before it is announced. While the
// mixer runs it rewrites both headers every second and syncs the data every five seconds:
// a crash loses at most the last few seconds, and the file stays readable. What it logs
// as written is what reached the files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "capture/pause_timeline.h"
#include "capture/pipeline.h"
#include "capture/wav.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace orvane::capture {

// RMS of the latest stretch of each track, 0.0 when silent.
struct AudioLevels {
  float rms_system = 0.0f;
  float rms_mic = 0.0f;
};

inline constexpr std::chrono::milliseconds kMixerLevelInterval{250};
inline constexpr std::chrono::milliseconds kMixerIdleSleep{5};
inline constexpr std::chrono::seconds kMixerHeaderRefresh{1};
inline constexpr std::chrono::seconds kMixerSyncInterval{5};

// Both recording files, created and holding a header for zero samples.
struct RecordingFiles {
  WavWriter mic;
  WavWriter sys;
};

// Creates the microphone file, then the system-audio file. Errors:
// "Failed to open mic WAV writer at {path}: {reason}" (no system-audio file is created) and
// "Failed to open sys WAV writer at {path}: {reason}" (the microphone file is left finalised
// for zero samples).
std::expected<RecordingFiles, std::string> open_recording_files(const std::filesystem::path& mic_wav,
                                                                 const std::filesystem::path& sys_wav);

// What the mixer tells the recording while it runs. Once the system refuses a write for
// want of space, nothing more is written, so that both files stay the whole beginning of
// the recording; that is reported once on `errors` (DiskFull, with the length the files
// hold then) and marked in `disk_full`.
struct MixerReports {
  std::optional<CaptureErrorSender> errors;
  std::shared_ptr<std::atomic<bool>> disk_full;
};

// What pauses the mixer: the meeting's pause flag, and where the recording keeps them,
// its pause presses on the recording's clock (`times`), which decide by when each chunk
// was captured rather than by when the mixer reads it. Without them the flag decides as
// the mixer reads.
struct MixerPause {
  MixerPause(std::shared_ptr<std::atomic<bool>> flag = nullptr, std::shared_ptr<const PauseTimeline> times = nullptr)
      : flag(std::move(flag)), times(std::move(times)) {}
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<const PauseTimeline> times;
};

// Runs until the stop signal or until the stop channel closes (its sender dropped), then
// drains the rings once more and finalises both files. The level sender is dropped when
// it returns. `clock` times the level publications and header refreshes and sleeps the
// idle passes.
void run_mixer(RingConsumer sys, RingConsumer mic, std::uint32_t mic_rate, std::uint32_t sys_rate,
               runtime::WatchSender<AudioLevels> levels, RecordingFiles files,
               runtime::OneshotReceiver<std::monostate> stop, MixerPause paused, runtime::Clock& clock,
               MixerReports reports = {});

// The same on the system clock, opening the files itself: an open failure is logged
// ("[mixer] Failed to open ...") and the routine returns at once.
void run_mixer(RingConsumer sys, RingConsumer mic, std::uint32_t mic_rate, std::uint32_t sys_rate,
               runtime::WatchSender<AudioLevels> levels, std::filesystem::path mic_wav,
               std::filesystem::path sys_wav, runtime::OneshotReceiver<std::monostate> stop,
               std::shared_ptr<std::atomic<bool>> paused);

}  // namespace orvane::capture
