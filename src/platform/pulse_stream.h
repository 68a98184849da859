// A recording stream of 32-bit float frames from one source of the sound server, on a
// PulseConnection's loop. Data is pulled as it arrives and handed to a receiver on the
// thread that runs the loop; a stream that fails or is killed reports it once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pulse_connection.h"

struct pa_stream;
struct pa_operation;

namespace orvane::platform {

struct RecordSpec {
  std::string source;        // the source's name
  std::uint32_t rate = 0;    // frames per second asked of the server
  std::uint8_t channels = 0;
  std::chrono::milliseconds fragment{20};  // how often the server delivers
  // Record only this playback stream's sound (the source must be its sink's monitor).
  std::optional<std::uint32_t> monitor_sink_input;
  std::string stream_name = "capture";
  // After a pause this long in the stream's data (a suspended source, a server or a
  // program that stopped for a while), the server's timing is asked for again before the
  // next data is handed over (RecordReceiver::on_resumed). Zero: never.
  std::chrono::milliseconds resync_after{0};
};

// A stream's timing after a pause in its data, by the server's figures.
struct ResumedTiming {
  // How long before now the next frame to be read was captured, in frames (negative: it
  // is for a moment after now, a monitor's sink renders ahead). None when the server's
  // figure cannot be believed: the server itself counts more than the stream's buffer can
  // hold (it threw away what overflowed and counts it as delivered; judge_timing).
  std::optional<std::int64_t> frames_ago;
  // The server holds as much as the stream's buffer can: it could not keep all it
  // captured while nobody read. A server that then keeps the oldest part (PulseAudio)
  // counts only what it kept, so the next frames follow what was read before the pause
  // and the time it could not keep comes after them.
  bool full = false;
  // How long the stream had delivered nothing.
  std::chrono::steady_clock::duration quiet{};
  // Of frames_ago, the newest ones: captured since the stream delivered again. A full
  // server takes them in only once it is read again, after the time it could not keep.
  std::int64_t fresh = 0;
};

// Judges a stream's timing after a pause, in frames: `ago`, how long before now the next
// frame to be read was captured by the server's figures; `here`, how many frames wait here
// to be read; `skip_pending`, frames the server's read position skipped that are not told
// yet; `buffer`, how many frames the stream's buffer holds, at `rate` Hz.
ResumedTiming judge_timing(std::int64_t ago, std::int64_t here, std::uint64_t skip_pending, std::int64_t buffer,
                           std::uint32_t rate);

class RecordReceiver {
 public:
  virtual ~RecordReceiver() = default;
  // Interleaved float frames, or, with `samples` null, a hole of `bytes` of silence. Runs
  // on the audio path: it must not allocate, lock or log.
  virtual void on_samples(const float* samples, std::size_t bytes) noexcept = 0;
  // Called once, just before the stream's first on_samples, with how long before now its
  // first sample was captured, in frames. That is the stream's time by the server's timing
  // info, asked for when the first data comes: all the server has captured for the stream,
  // in the source, in the server, on the way and here. What merely waits here to be read
  // leaves out what a loaded machine has not delivered yet; it stands in only when the
  // server gives no timing.
  virtual void on_first_data(std::uint64_t frames_ago) noexcept { (void)frames_ago; }
  // Called just before the first on_samples after a pause of at least the RecordSpec's
  // resync_after, with what the server's timing says then (ResumedTiming).
  virtual void on_resumed(const ResumedTiming& timing) noexcept { (void)timing; }
  // The server's read position of the stream is `frames` past the frames it handed over:
  // it threw that much away (its buffer overflowed while nobody read, and it went on from
  // its newest data) after what it had sent before it told of it. Called after those
  // frames, before the data that follows the gap.
  virtual void on_skipped(std::uint64_t frames) noexcept { (void)frames; }
  // Whether the receiver can take `bytes` more now. While it cannot (its reader is behind),
  // the stream is read no further and what it captured waits in the server.
  virtual bool can_take(std::size_t bytes) noexcept {
    (void)bytes;
    return true;
  }
  // The running stream failed or the server ended it; `why` is the server's text. Called
  // once, and only for a stream that had become ready.
  virtual void on_ended(std::string_view why) = 0;
};

class PulseRecordStream {
 public:
  // Creates the stream and starts connecting it; it is usable once ready() is true. The
  // stream never moves to another source: when its source goes away it ends.
  static std::expected<std::unique_ptr<PulseRecordStream>, std::string> start(
      PulseConnection& conn, const RecordSpec& spec, RecordReceiver& receiver);
  // start(), then runs the loop until the stream is ready or has failed.
  static std::expected<std::unique_ptr<PulseRecordStream>, std::string> open(
      PulseConnection& conn, const RecordSpec& spec, RecordReceiver& receiver, Deadline deadline);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  bool ready() const;
  bool ended() const { return ended_; }
  // The server suspended the stream's source: it captures nothing until resumed.
  bool suspended() const;
  // Data came and waits for the server's timing before it is handed over, or for a server
  // that catches up on a pause to hand over all it kept.
  bool holding() const;
  // The format the server delivers, as its name ("float32le").
  std::string format() const;

 private:
  PulseRecordStream(PulseConnection& conn, RecordReceiver& receiver) : conn_(conn), receiver_(receiver) {}
  static void on_read(pa_stream* s, std::size_t bytes, void* user);
  static void on_state(pa_stream* s, void* user);
  static void on_timing(pa_stream* s, int success, void* user);
  // Hands everything queued to the receiver.
  void drain(pa_stream* s);
  // Asks for the stream's timing; false when it cannot be asked.
  bool ask_timing(pa_stream* s);
  // Frames that wait here to be read.
  static std::int64_t waiting_frames(pa_stream* s);
  // Whether, after a pause, the server still hands over what it kept faster than it plays
  // (or too little time has passed to tell).
  bool catching_up(pa_stream* s, std::chrono::steady_clock::time_point now);
  // What the answered timing says, the server's skipped frames told to the receiver first.
  ResumedTiming read_timing(pa_stream* s, bool success);

  PulseConnection& conn_;
  RecordReceiver& receiver_;
  pa_stream* stream_ = nullptr;
  bool ended_ = false;
  bool was_ready_ = false;
  bool had_data_ = false;
  std::chrono::milliseconds resync_after_{0};
  std::uint64_t frames_read_ = 0;  // handed over so far, holes included
  // Frames the server's read position ran past what it handed over (on_skipped), and
  // where its count stood at the first timing.
  std::int64_t skipped_ = 0;
  // Skipped frames still to tell, once the frames up to skip_at_ are handed over.
  std::uint64_t skip_frames_ = 0;
  std::uint64_t skip_at_ = 0;
  // After a pause in the data: when it ended and how long it was. The timing is asked
  // for until its figures can be believed (a server that overflowed skips ahead a moment
  // after it is read again), for a bounded time, before the data is handed over.
  std::optional<std::chrono::steady_clock::time_point> resumed_at_;
  std::chrono::steady_clock::duration quiet_{};
  // Answers still to ask for at the next data once the stream went on: the server's read
  // position tells of a skip in them.
  int rechecks_ = 0;
  std::chrono::steady_clock::time_point last_data_{};
  // Since when, and from how much waiting here, a server's catching up is judged.
  struct CatchUpMark {
    std::chrono::steady_clock::time_point at;
    std::int64_t here = 0;
  };
  std::optional<CatchUpMark> catch_from_;
  // The timing asked for at the first data or after a pause, which waits unread until it
  // comes.
  pa_operation* timing_ = nullptr;
};

}  // namespace orvane::platform
