// Turns every message of a recording's capture error channel into a CaptureError event (or,
// for a track recorded again, a CaptureRecovered event) on the meeting's progress channel.
// It only reports; the page decides what to show.
#pragma once

#include <cstdint>
#include <stop_token>

#include "capture/pipeline.h"
#include "ipc/channel.h"
#include "records/capture_event.h"
#include "runtime/bounded.h"

namespace orvane::capture {

using CaptureErrorReceiver = runtime::BoundedReceiver<CaptureErrorMsg>;

// The code of DiskFull: the negated number of the system's "No space left on device".
inline constexpr std::int32_t kDiskFullCode = -28;

// The codes of a lost track's CaptureError, which its CaptureRecovered repeats.
inline constexpr std::int32_t kMicLostCode = -1;
inline constexpr std::int32_t kSystemAudioLostCode = -2;

// The event for one message: a loss or failure as its recoverable CaptureError with the
// page's code and text, a track recorded again as CaptureRecovered with the code of its loss.
records::CaptureEvent capture_event(const CaptureErrorMsg& msg);

// The CaptureError of a message that is not RecordingAgain (for which it throws
// std::bad_variant_access).
records::CaptureEvent::CaptureError capture_error_event(const CaptureErrorMsg& msg);

// Forwards until the channel is closed and drained (every sender gone) or `stop`.
void forward_capture_errors(CaptureErrorReceiver errors, ipc::ChannelPtr on_capture, std::stop_token stop);

}  // namespace orvane::capture
