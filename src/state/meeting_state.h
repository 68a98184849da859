// The recording state: at most one meeting records at a time, and everything that
// belongs to that recording (its capture handles, the mixer thread, the stop signals of
// its background loops, its progress channel and its pause bookkeeping) lives in one
// value behind one mutex.
//
// The mutex is poisoned when a holder leaves it by an exception: the value may then be
// half-changed, so every later lock answers kPoisonedLock instead of handing it out, and
// readers that only ask a question answer their safe default.
//
// Beside it sits the start flag, set for the whole of a meeting start so that a second
// start is refused while the first has looked at the state but not yet stored its meeting.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "capture/pause_timeline.h"
#include "capture/pipeline.h"
#include "capture/recording_lock.h"
#include "ipc/channel.h"
#include "runtime/oneshot.h"

namespace orvane::state {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kAlreadyInProgress = "Meeting already in progress";
inline constexpr std::string_view kNoMeeting = "No meeting in progress";

// A stop request that fires when its owner is destroyed, so a loop watching the token
// also ends when the recording that owns the signal is dropped without a stop.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(StopSignal&&) noexcept = default;
  StopSignal& operator=(StopSignal&& other) noexcept {
    if (this != &other) {
      source_.request_stop();
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~StopSignal() { source_.request_stop(); }

  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }

 private:
  std::stop_source source_;
};

// The running meeting. Members are destroyed in reverse order: capture stops first, then
// the loops and the mixer are told to stop, and the mixer thread is joined last.
struct ActiveMeeting {
  std::jthread mixer_thread;  // joined when dropped
  runtime::OneshotSender<std::monostate> mixer_stop;
  StopSignal watchdog_stop;

  std::string meeting_id;
  std::filesystem::path mic_wav_path;
  std::filesystem::path sys_wav_path;
  ipc::ChannelPtr on_capture;
  std::int64_t started_at_ms = 0;  // Unix ms

  std::optional<std::int64_t> paused_at;  // Unix ms of the pause under way
  std::int64_t paused_total_ms = 0;       // finished pauses
  std::shared_ptr<std::atomic<bool>> paused_flag;  // shared with the mixer and level monitor
  // The presses on the recording's clock, by which the mixer leaves out what was captured
  // while paused; none where a test gives the mixer the flag alone.
  std::shared_ptr<capture::PauseTimeline> pause_times;

  std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_lost;
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost;
  // Set by the mixer when the disk had no room for the files: they hold less than the
  // meeting's wall time.
  std::shared_ptr<std::atomic<bool>> disk_full;
  std::unique_ptr<capture::CaptureStream> mic_stream;
  std::unique_ptr<capture::CaptureStream> loopback;
  // Held for the life of the recording (released when dropped).
  std::optional<capture::RecordingLock> recording_lock;
};

struct Idle {};
struct Recording {
  ActiveMeeting meeting;
};
using MeetingState = std::variant<Idle, Recording>;

// The meeting's recorded time: the wall time from start to end less every paused
// millisecond, a pause still open at `ended_at` included; never below 0, also when the
// clock was set back.
std::uint64_t meeting_duration_ms(std::int64_t started_at_ms, std::int64_t ended_at_ms,
                                  std::int64_t paused_total_ms,
                                  std::optional<std::int64_t> paused_at);

// MeetingState behind its poisonable mutex, with the start flag.
class SharedMeetingState {
 public:
  // Exclusive access to the state while it lives. Leaving its scope by an exception
  // poisons the mutex.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    MeetingState& operator*() const { return owner_->value_; }
    MeetingState* operator->() const { return &owner_->value_; }

   private:
    friend class SharedMeetingState;
    explicit Guard(SharedMeetingState& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    SharedMeetingState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The state, or kPoisonedLock.
  std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    return guard;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Who holds the start flag: a meeting that starts, or a sign-in or sign-out that wipes
  // the local data and must keep every start out meanwhile.
  enum class StartHolder : std::uint8_t { none, meeting, account };

  // Holds the start flag for one start; the flag is cleared when the holder goes. Only the
  // start that set the flag clears it.
  class StartTicket {
   public:
    StartTicket(StartTicket&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    StartTicket& operator=(StartTicket&&) = delete;
    ~StartTicket() {
      if (flag_) flag_->store(StartHolder::none);
    }

   private:
    friend class SharedMeetingState;
    explicit StartTicket(std::atomic<StartHolder>* flag) : flag_(flag) {}
    std::atomic<StartHolder>* flag_;
  };

  // Sets the start flag for `holder`, or answers who holds it already.
  std::expected<StartTicket, StartHolder> claim_start(StartHolder holder) {
    StartHolder held = StartHolder::none;
    if (!start_holder_.compare_exchange_strong(held, holder)) return std::unexpected(held);
    return StartTicket(&start_holder_);
  }

  // Sets the start flag for a meeting start; none when another start holds it.
  std::optional<StartTicket> begin_start() {
    auto ticket = claim_start(StartHolder::meeting);
    if (!ticket) return std::nullopt;
    return *std::move(ticket);
  }

  bool start_in_progress() const { return start_holder_.load() != StartHolder::none; }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  MeetingState value_ = Idle{};
  std::atomic<StartHolder> start_holder_{StartHolder::none};
};

}  // namespace orvane::state
