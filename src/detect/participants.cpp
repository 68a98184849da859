#include "detect/participants.h"

#include <utility>

#include "state/app.h"

namespace orvane::detect {

std::optional<ParticipantsReading> read_platform_participants() { return std::nullopt; }

std::atomic<bool>& participants_tracker_running() {
  static std::atomic<bool> running{false};
  return running;
}

namespace {

// Lets the next request start a tracker once the read is over, whatever it gave (a failed
// read included), and also when the job is dropped unrun.
class TrackerRelease {
 public:
  TrackerRelease() = default;
  TrackerRelease(TrackerRelease&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  TrackerRelease& operator=(TrackerRelease&&) = delete;
  ~TrackerRelease() {
    if (armed_) participants_tracker_running().store(false, std::memory_order_release);
  }

 private:
  bool armed_ = true;
};

}  // namespace

bool spawn_participants_tracker_once(state::App& app, std::string meeting_id, std::int64_t active_ms,
                                     ParticipantsReader reader) {
  if (participants_tracker_running().exchange(true)) return false;
  // No reader of this platform gives a reading, so there is nothing to merge into the
  // meeting and the meeting and its time go unused.
  (void)meeting_id;
  (void)active_ms;
  // The read runs on the blocking pool itself: no task thread waits for it while other
  // blocking work (transcription, voice detection) holds that pool.
  return app.runtime.spawn_blocking_detached([release = TrackerRelease{}, reader = std::move(reader)]() mutable {
    const TrackerRelease done = std::move(release);
    (void)reader();
  });
}

}  // namespace orvane::detect
