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
  // resync_after, with how long before now the next frame to be read was captured, by the
  // server's timing: a server that could not keep what it captured while nobody read
  // (its buffer full) hands over less than the pause, and this tells how much is missing.
  // Negative: the next frame is for a moment after now (a monitor's sink renders ahead).
  virtual void on_resumed(std::int64_t frames_ago) noexcept { (void)frames_ago; }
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
  // Data came and waits for the server's timing before it is handed over.
  bool holding() const { return timing_ != nullptr; }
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

  PulseConnection& conn_;
  RecordReceiver& receiver_;
  pa_stream* stream_ = nullptr;
  bool ended_ = false;
  bool was_ready_ = false;
  bool had_data_ = false;
  std::chrono::milliseconds resync_after_{0};
  std::uint64_t frames_read_ = 0;  // handed over so far, holes included
  std::chrono::steady_clock::time_point last_data_{};
  // The timing asked for at the first data or after a pause, which waits unread until it
  // comes.
  pa_operation* timing_ = nullptr;
};

}  // namespace orvane::platform
