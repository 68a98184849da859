#include <gtest/gtest.h>

#include <string>

#include "capture/error_forwarder.h"

namespace orvane::capture {
namespace {

// A track recorded again is told with the code of the CaptureError that told its loss, so
// that the page can take back exactly that error.
TEST(CaptureRecoveredTest, EachReturnCarriesTheCodeOfItsTracksLoss) {
  struct Case {
    CaptureErrorMsg loss;
    CaptureTrack track;
    const char* text;
  } cases[] = {
      {MicDisconnected{"Entity killed"}, CaptureTrack::mic,
       R"({"type":"CaptureRecovered","data":{"code":-1,"message":"Recording the microphone again."}})"},
      {SystemAudioLost{"the sound server does not answer: Bad state"}, CaptureTrack::system,
       R"({"type":"CaptureRecovered","data":{"code":-2,"message":"Recording the system audio again."}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::write_capture_event(capture_event(RecordingAgain{c.track})), c.text);
    const auto back = std::get<records::CaptureEvent::CaptureRecovered>(capture_event(RecordingAgain{c.track}).payload);
    EXPECT_EQ(back.code, capture_error_event(c.loss).code) << c.text;
  }
}

}  // namespace
}  // namespace orvane::capture
