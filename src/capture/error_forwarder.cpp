/*
 * Turns each message about a recording's capture into one page event and sends it on.
 * `capture_event` picks the code and text by the message's type, and the forwarding loop
 * serialises the result onto the progress channel in the order received. `capture_error_event`
 * reuses the same mapping for callers that want the bare error. No state is kept between messages,
 * so a repeated loss is sent again each time.
 */
#include "capture/error_forwarder.h"

#include <string>
#include <utility>

namespace orvane::capture {
namespace {

// Gathers the lambdas' call operators into one overload set, from which std::visit picks by
// message type. None of the lambdas is generic, so a message type without its own lambda fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// M:SS of a length in milliseconds, the seconds truncated.
std::string minutes_and_seconds(std::uint64_t ms) {
  // 65'900 ms is 65 s and reads "1:05". Minutes never roll over into hours: 3'600'000 ms reads
  // "60:00".
  const std::uint64_t s = ms / 1000;
  const std::uint64_t rest = s % 60;
  return std::to_string(s / 60) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

}  // namespace

records::CaptureEvent capture_event(const CaptureErrorMsg& msg) {
  using Event = records::CaptureEvent::CaptureError;
  // The lambdas return two different event types; naming the result type converts both to
  // CaptureEvent.
  return std::visit<records::CaptureEvent>(
      Overloaded{
          [](const MicDisconnected& m) {
            return Event{kMicLostCode, "Microphone disconnected: " + m.message + ". Please reconnect.", true};
          },
          [](const ScreenCapture& m) {
            return Event{m.code, "Screen capture failed (code " + std::to_string(m.code) + ")", true};
          },
          [](const NoAudio& m) {
            // The page reads the seconds out of this text to say it in its own language.
            return Event{-3805,
                         "No sound has come from the computer's output for " + std::to_string(m.gap_ms / 1000) +
                             " s. The recording goes on; check the output device or the sound server "
                             "(PulseAudio or PipeWire).",
                         true};
          },
          [](const SystemAudioLost& m) {
            return Event{kSystemAudioLostCode,
                         "System audio is not being recorded: " + m.message +
                             ". Please check your sound output device.",
                         true};
          },
          [](const DiskFull& m) {
            return Event{kDiskFullCode,
                         "The disk is full: the recording stopped being saved at " +
                             minutes_and_seconds(m.saved_ms) +
                             ". Free some space and start a new recording.",
                         true};
          },
          [](const RecordingAgain& m) {
            return m.track == CaptureTrack::mic
                       ? records::CaptureEvent::CaptureRecovered{kMicLostCode, "Recording the microphone again."}
                       : records::CaptureEvent::CaptureRecovered{kSystemAudioLostCode,
                                                                 "Recording the system audio again."};
          },
      },
      msg);
}

records::CaptureEvent::CaptureError capture_error_event(const CaptureErrorMsg& msg) {
  return std::get<records::CaptureEvent::CaptureError>(capture_event(msg).payload);
}

void forward_capture_errors(CaptureErrorReceiver errors, ipc::ChannelPtr on_capture, std::stop_token stop) {
  for (;;) {
    auto msg = errors.recv(stop);
    if (!msg) return;  // closed and drained, or stopped
    on_capture->send(records::write_capture_event(capture_event(*msg)));
  }
}

}  // namespace orvane::capture
