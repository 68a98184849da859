// Turns every message of a recording's capture error channel into a CaptureError event on
// the meeting's progress channel. It only reports; the page decides what to show.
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

// The event for one message: recoverable, with the page's code and text.
records::CaptureEvent::CaptureError capture_error_event(const CaptureErrorMsg& msg);

// Forwards until the channel is closed and drained (every sender gone) or `stop`.
void forward_capture_errors(CaptureErrorReceiver errors, ipc::ChannelPtr on_capture, std::stop_token stop);

}  // namespace orvane::capture
