#include "detect/participants.h"

#include <utility>

namespace orvane::detect {

std::optional<ParticipantsReading> read_platform_participants() { return std::nullopt; }

std::atomic<bool>& participants_tracker_running() {
  static std::atomic<bool> running{false};
  return running;
}

bool spawn_participants_tracker_once(lib::App& app, std::string meeting_id, std::int64_t active_ms,
                                     ParticipantsReader reader) {
  if (participants_tracker_running().exchange(true)) return false;
  // No reader of this platform gives a reading, so there is nothing to merge into the
  // meeting and the meeting and its time go unused.
  (void)meeting_id;
  (void)active_ms;
  const bool started = app.runtime.spawn([&app, reader = std::move(reader)]() mutable {
    (void)app.runtime.spawn_blocking(std::move(reader)).recv();
    // Released once the read is over, whatever it gave (a failed read included), so the
    // next request may start a tracker.
    participants_tracker_running().store(false, std::memory_order_release);
  });
  if (!started) participants_tracker_running().store(false, std::memory_order_release);
  return started;
}

}  // namespace orvane::detect
