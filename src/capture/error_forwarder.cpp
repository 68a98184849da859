#include "capture/error_forwarder.h"

#include <string>
#include <utility>

namespace orvane::capture {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

records::CaptureEvent::CaptureError capture_error_event(const CaptureErrorMsg& msg) {
  using Event = records::CaptureEvent::CaptureError;
  return std::visit(
      Overloaded{
          [](const MicDisconnected& m) {
            return Event{-1, "Microphone disconnected: " + m.message + ". Please reconnect.", true};
          },
          [](const ScreenCapture& m) {
            return Event{m.code, "Screen capture failed (code " + std::to_string(m.code) + ")", true};
          },
          [](const NoAudio& m) {
            return Event{-3805,
                         "Recording was interrupted \u2014 no audio received for " +
                             std::to_string(m.gap_ms / 1000) +
                             "s. Please check Screen Recording permission in System Settings "
                             "\u2192 Privacy & Security \u2192 Screen Recording.",
                         true};
          },
          [](const SystemAudioLost& m) {
            return Event{-2,
                         "System audio is not being recorded: " + m.message +
                             ". Please check your sound output device.",
                         true};
          },
      },
      msg);
}

void forward_capture_errors(CaptureErrorReceiver errors, ipc::ChannelPtr on_capture, std::stop_token stop) {
  for (;;) {
    auto msg = errors.recv(stop);
    if (!msg) return;  // closed and drained, or stopped
    on_capture->send(records::write_capture_event(capture_error_event(*msg)));
  }
}

}  // namespace orvane::capture
