/*
 * Keeps a mutex-guarded map of failed meetings and works it off in one loop, run(), which other
 * threads steer through failed(), forget() and wake(). An entry is due at a time, parked until a
 * wake, or neither while its try runs. The loop sleeps until the earliest due time, collects what
 * is due and calls `attempt` without holding the lock. As `sleeping_` holds a single sleep, one
 * run() at a time is assumed.
 */
#include "summary/retry.h"

#include <algorithm>

#include "util/log.h"

namespace orvane::summary {
namespace {

// How long the loop sleeps when nothing is due; a failure or a wake cuts it short.
constexpr std::chrono::hours kNothingDue{24};

}  // namespace

SummaryRetries::SummaryRetries(runtime::Clock& clock, RetryPolicy policy) : clock_(clock), policy_(policy) {}

// With the default policy, tries 0 to 4 give 1, 2, 4, 8 and 16 minutes. Doubling stops once the
// longest wait is reached, so a large count cannot overflow; the final min trims an overshoot.
std::chrono::steady_clock::duration SummaryRetries::wait_after(int tries) const {
  std::chrono::steady_clock::duration wait = policy_.first_wait;
  for (int i = 0; i < tries && wait < policy_.longest_wait; ++i) wait *= 2;
  return std::min<std::chrono::steady_clock::duration>(wait, policy_.longest_wait);
}

// `changed_` reaches a loop that is awake and will check it before sleeping; the stop request
// reaches one already asleep.
void SummaryRetries::interrupt_sleep() {
  changed_ = true;
  if (sleeping_) sleeping_->request_stop();
}

bool SummaryRetries::failed(const std::string& meeting_id) {
  std::lock_guard lock(mutex_);
  // Creates the entry at the first failure. run() raises `tries`, so with max_tries 5 the first
  // failure and four failed retries each schedule another try, and the sixth failure erases the
  // entry.
  Entry& entry = entries_[meeting_id];
  if (entry.tries >= policy_.max_tries) {
    entries_.erase(meeting_id);
    util::log_line("[summary/auto] no more retries for meeting_id=" + meeting_id + "; left for the next start");
    return false;
  }
  entry.due = clock_.steady_now() + wait_after(entry.tries);
  entry.waits_for_wake = false;
  interrupt_sleep();
  return true;
}

void SummaryRetries::forget(std::string_view meeting_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(meeting_id); it != entries_.end()) entries_.erase(it);
}

void SummaryRetries::wake() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.steady_now();
  for (auto& [id, entry] : entries_) {
    if (!entry.due && !entry.waits_for_wake) continue;  // its try runs now
    // `tries` is kept: a wake brings the next try forward but grants no extra one.
    entry.due = now;
    entry.waits_for_wake = false;
  }
  interrupt_sleep();
}

std::vector<std::string> SummaryRetries::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

void SummaryRetries::run(std::stop_token stop, const std::function<bool()>& ready,
                         const std::function<void(const std::string&)>& attempt) {
  while (!stop.stop_requested()) {
    std::stop_source interrupt;
    std::chrono::steady_clock::duration wait{0};
    {
      std::lock_guard lock(mutex_);
      // A noted change leaves `wait` at zero, so this round scans at once and the next one works
      // out the sleep.
      if (changed_) {
        changed_ = false;
      } else {
        const auto now = clock_.steady_now();
        wait = kNothingDue;
        for (const auto& [id, entry] : entries_)
          if (entry.due) wait = std::min<std::chrono::steady_clock::duration>(wait, *entry.due - now);
      }
      // Set under the same lock that read `changed_`, so no change can slip in between the check
      // and the sleep unnoticed.
      if (wait > wait.zero()) sleeping_ = &interrupt;
    }
    if (wait > wait.zero()) {
      {
        std::stop_callback on_stop(stop, [&interrupt] { interrupt.request_stop(); });
        (void)clock_.sleep_for(wait, interrupt.get_token());
      }
      std::lock_guard lock(mutex_);
      // `interrupt` dies with this round, so the pointer has to be cleared under the lock first,
      // or interrupt_sleep() would use a dead object.
      sleeping_ = nullptr;
      continue;  // look again: the time has come, or something changed
    }

    // Identifiers are copied so that `attempt` runs unlocked; it may call failed() or forget(),
    // which take the same non-recursive mutex.
    std::vector<std::string> due;
    {
      std::lock_guard lock(mutex_);
      const auto now = clock_.steady_now();
      for (const auto& [id, entry] : entries_)
        if (entry.due && *entry.due <= now) due.push_back(id);
    }
    if (due.empty()) continue;
    if (!ready()) {
      std::lock_guard lock(mutex_);
      // Parking uses up no try. Entries are looked up again because ready() ran without the lock
      // and forget() may have removed some.
      for (const std::string& id : due) {
        if (auto it = entries_.find(id); it != entries_.end() && it->second.due) {
          it->second.due.reset();
          it->second.waits_for_wake = true;
        }
      }
      continue;
    }
    for (const std::string& id : due) {
      if (stop.stop_requested()) return;
      int tries = 0;
      {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.due) continue;  // settled meanwhile
        // Counted before the call, so failed() sees this try included. With `due` cleared, an
        // attempt that reports nothing leaves an entry that neither the loop nor wake() picks up
        // again.
        tries = ++it->second.tries;
        it->second.due.reset();
      }
      util::log_line("[summary/auto] retrying meeting_id=" + id + " (try " + std::to_string(tries) + " of " +
                     std::to_string(policy_.max_tries) + ")");
      attempt(id);
    }
  }
}

}  // namespace orvane::summary
