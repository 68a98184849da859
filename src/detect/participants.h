// The participants tracker of a running recording: started by the call detector at most
// one at a time, it asks the platform who takes part in the call and whose microphone is
// open. This platform has no such source, so the reader answers nothing and the tracker
// ends without touching the meeting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/participants.h"
#include "state/app_fwd.h"

namespace orvane::detect {

// What a participant reader may see of a call.
struct ParticipantsReading {
  std::vector<records::Participant> participants;
  std::optional<std::vector<std::string>> open;  // names with an open microphone
};

// Runs on the blocking pool; none when there is nothing to read.
using ParticipantsReader = std::function<std::optional<ParticipantsReading>()>;

// The reader of this platform: no source of participants, always none.
std::optional<ParticipantsReading> read_platform_participants();

// True while a tracker is reading.
std::atomic<bool>& participants_tracker_running();

// Starts the tracker for `meeting_id` at recording time `active_ms` unless one is
// reading; true when one was started. The read is a job of the blocking pool that
// nothing waits for.
bool spawn_participants_tracker_once(state::App& app, std::string meeting_id, std::int64_t active_ms,
                                     ParticipantsReader reader = read_platform_participants);

}  // namespace orvane::detect
