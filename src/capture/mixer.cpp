#include "capture/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/resampler.h"
#include "util/log.h"

namespace orvane::capture {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One track: its ring, resampler, buffers, file, level window and count of samples.
struct Track {
  const char* name;           // "mic" or "sys", for the file's log lines
  const char* resample_tag;   // "mic" or "SCK", for the resampler's log lines
  RingConsumer ring;
  Resampler resampler;
  WavWriter* file;
  std::vector<float> chunk;    // one input chunk
  std::vector<float> scratch;  // one chunk's output
  std::vector<float> out;      // this pass's output
  double sum_squares = 0.0;    // level window since the last publication
  std::size_t level_count = 0;
  bool write_error_logged = false;
  std::uint32_t rate;          // of the ring's samples
  std::uint64_t taken = 0;     // samples taken from the ring: where the next was captured

  Track(const char* n, const char* tag, RingConsumer r, Resampler rs, WavWriter* f, std::uint32_t in_rate)
      : name(n), resample_tag(tag), ring(std::move(r)), resampler(std::move(rs)), file(f), rate(in_rate) {
    chunk.resize(resampler.input_frames());
    scratch.resize(resampler.output_frames());
    out.reserve(kRecordingRate);
  }
};

// Moves every whole chunk the ring holds through the resampler into track.out, but for
// chunks captured while `pauses` says the meeting was paused. A missing ring is an empty
// one.
void resample_chunks(Track& t, const PauseTimeline* pauses) {
  if (!t.ring) return;
  const std::size_t k = t.chunk.size();
  while (t.ring->available() >= k) {
    if (t.ring->pop(t.chunk) != k) break;  // cannot happen: this thread is the only reader
    const auto captured = std::chrono::duration<double>(static_cast<double>(t.taken) / t.rate);
    t.taken += k;
    const bool left_out = pauses && pauses->paused_at(std::chrono::duration_cast<std::chrono::nanoseconds>(captured));
    // A NaN or infinity would smear over the whole FFT block and the next; silence it.
    for (float& s : t.chunk) {
      if (!std::isfinite(s)) s = 0.0f;
    }
    auto done = t.resampler.process(t.chunk, t.scratch);
    if (!done) {
      util::log_line("[mixer] " + std::string(t.resample_tag) + " resample: " + done.error());
      continue;
    }
    if (left_out) continue;  // resampled all the same, so the next chunk follows on smoothly
    t.out.insert(t.out.end(), t.scratch.begin(), t.scratch.end());
  }
}

std::string seconds(std::uint64_t samples) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(samples) / kRecordingRate);
  return buf;
}

void note_write_error(Track& t, const std::expected<void, std::string>& result) {
  if (result || t.write_error_logged) return;
  t.write_error_logged = true;  // once per file: a full disk would otherwise flood the log
  util::log_line("[mixer] " + std::string(t.name) + " WAV write error: " + result.error());
}

void write_out(Track& t) {
  note_write_error(t, t.file->write(t.out));
}

// Whether the files may still grow: false, and reported once, when the disk is full.
bool keep_saving(RecordingFiles& files, MixerReports& reports) {
  if (!files.mic.out_of_space() && !files.sys.out_of_space()) return true;
  const std::uint64_t saved = std::max(files.mic.samples_in_file(), files.sys.samples_in_file());
  util::log_line("[mixer] the disk is full: nothing more is saved after " + seconds(saved) + "s");
  if (reports.disk_full) reports.disk_full->store(true);
  if (reports.errors) (void)reports.errors->try_send(DiskFull{saved * 1000 / kRecordingRate});
  return false;
}

void add_to_level(Track& t) {
  for (const float s : t.out) t.sum_squares += static_cast<double>(s) * s;
  t.level_count += t.out.size();
}

float take_rms(Track& t) {
  const float rms = t.level_count == 0 ? 0.0f : static_cast<float>(std::sqrt(t.sum_squares / t.level_count));
  t.sum_squares = 0.0;
  t.level_count = 0;
  return rms;
}

void finalize_both(RecordingFiles& files) {
  if (auto r = files.mic.finalize(); !r) util::log_line("[mixer] mic WAV finalize error: " + r.error());
  if (auto r = files.sys.finalize(); !r) util::log_line("[mixer] sys WAV finalize error: " + r.error());
}

// A stop signal ends the loop; so does a closed channel, after which no signal can come.
bool stop_requested(runtime::OneshotReceiver<std::monostate>& stop) {
  auto got = stop.try_recv();
  return got.has_value() || got.error() != runtime::RecvError::empty;
}

}  // namespace

std::expected<RecordingFiles, std::string> open_recording_files(const std::filesystem::path& mic_wav,
                                                                 const std::filesystem::path& sys_wav) {
  auto mic = WavWriter::create(mic_wav);
  if (!mic) return std::unexpected("Failed to open mic WAV writer at " + mic_wav.string() + ": " + mic.error());
  auto sys = WavWriter::create(sys_wav);
  if (!sys) {
    (void)mic->finalize();  // a valid, empty track
    return std::unexpected("Failed to open sys WAV writer at " + sys_wav.string() + ": " + sys.error());
  }
  return RecordingFiles{std::move(*mic), std::move(*sys)};
}

void run_mixer(RingConsumer sys_ring, RingConsumer mic_ring, std::uint32_t mic_rate, std::uint32_t sys_rate,
               runtime::WatchSender<AudioLevels> levels, RecordingFiles files,
               runtime::OneshotReceiver<std::monostate> stop, MixerPause paused, runtime::Clock& clock,
               MixerReports reports) {
  auto sys_resampler = Resampler::create(sys_rate, kRecordingRate);
  auto mic_resampler = Resampler::create(mic_rate, kRecordingRate);
  if (!sys_resampler || !mic_resampler) {
    util::log_line("[mixer] cannot resample: " +
                   (!sys_resampler ? sys_resampler.error() : mic_resampler.error()));
    finalize_both(files);
    return;
  }
  Track sys("sys", "SCK", std::move(sys_ring), std::move(*sys_resampler), &files.sys, sys_rate);
  Track mic("mic", "mic", std::move(mic_ring), std::move(*mic_resampler), &files.mic, mic_rate);
  const PauseTimeline* pauses = paused.times.get();
  // Without the presses' times, the flag leaves out whatever is read while it is set.
  const auto is_paused = [&] { return !pauses && paused.flag && paused.flag->load(std::memory_order_acquire); };

  SteadyTime last_level = clock.steady_now();
  SteadyTime last_refresh = last_level;
  SteadyTime last_sync = last_level;
  bool saving = true;

  for (;;) {
    if (stop_requested(stop)) break;

    sys.out.clear();
    mic.out.clear();
    resample_chunks(sys, pauses);
    resample_chunks(mic, pauses);
    if (sys.out.empty() && mic.out.empty()) {
      clock.sleep_for(kMixerIdleSleep, {});
      continue;
    }
    if (is_paused()) continue;  // resampled and dropped, so the rings keep draining

    if (saving) {
      write_out(sys);
      write_out(mic);
      saving = keep_saving(files, reports);
    }
    add_to_level(sys);
    add_to_level(mic);

    const SteadyTime now = clock.steady_now();
    if (saving && now - last_refresh >= kMixerHeaderRefresh) {
      last_refresh = now;
      const bool sync = now - last_sync >= kMixerSyncInterval;
      if (sync) last_sync = now;
      for (Track* t : {&sys, &mic}) note_write_error(*t, sync ? t->file->sync() : t->file->refresh_header());
      saving = keep_saving(files, reports);
    }

    if (now - last_level < kMixerLevelInterval) continue;
    const AudioLevels value{take_rms(sys), take_rms(mic)};
    if (levels.has_receivers()) levels.send(value);
    last_level = clock.steady_now();
  }

  sys.out.clear();
  mic.out.clear();
  resample_chunks(sys, pauses);
  resample_chunks(mic, pauses);
  if (saving && !is_paused()) {
    write_out(sys);
    write_out(mic);
  }
  finalize_both(files);
  if (saving) (void)keep_saving(files, reports);
  util::log_line("[mixer] written: sys=" + seconds(files.sys.samples_in_file()) +
                 "s mic=" + seconds(files.mic.samples_in_file()) + "s (16 kHz)");

  // Closing the level channel tells the level monitor that the recording is over.
  { auto closing = std::move(levels); }
}

void run_mixer(RingConsumer sys, RingConsumer mic, std::uint32_t mic_rate, std::uint32_t sys_rate,
               runtime::WatchSender<AudioLevels> levels, std::filesystem::path mic_wav,
               std::filesystem::path sys_wav, runtime::OneshotReceiver<std::monostate> stop,
               std::shared_ptr<std::atomic<bool>> paused) {
  auto files = open_recording_files(mic_wav, sys_wav);
  if (!files) {
    util::log_line("[mixer] " + files.error());
    return;
  }
  runtime::SystemClock clock;
  run_mixer(std::move(sys), std::move(mic), mic_rate, sys_rate, std::move(levels), std::move(*files),
            std::move(stop), std::move(paused), clock);
}

}  // namespace orvane::capture
