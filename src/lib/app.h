// The application handle: what command bodies and background tasks reach the rest of the
// program through. One exists per process, built by start-up before the event loop runs
// and alive until the runtime has shut down. Subsystems add their managed state here.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "auth/oauth.h"
#include "auth/session_store.h"
#include "lib/dispatcher.h"
#include "lib/shell.h"
#include "net/service_addresses.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
// Recording
#include "state/meeting_state.h"

namespace orvane::db {
class Pool;
}

namespace orvane::lib {

// What the sync with the backend shares with the rest of the program.
struct SyncState {
  // Unix ms of the drain's last successful batch; 0 before the first.
  std::atomic<std::int64_t> last_sync_at{0};
};

// Process-wide state of the recording pill and the meeting-detected popup.
struct AuxWindowState {
  // True while the front end reports a recording that the pill should show.
  std::atomic<bool> pill_recording_active{false};
  // Set by the first placement of the pill; never cleared.
  std::atomic<bool> pill_positioned{false};
  // Unix ms before which the popup stays silent.
  std::atomic<std::int64_t> detect_popup_snoozed_until_ms{0};
};

// The account generation (raised by each sign-in and by sign-out) lives with the session
// file, `session_file.generation`: the pull and the hydration of a meeting note it when
// they start and check it inside each write transaction, so rows of an account that has
// signed out never land in the next account's database, and a token refresh stores its
// answer only under the generation it began with.
struct App {
  Shell& shell;
  runtime::Runtime& runtime;
  runtime::Clock& clock;
  // The shell's application data folder (resolution only; callers create it).
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;

  // The write pool; empty until start-up has opened the database.
  std::atomic<std::shared_ptr<db::Pool>> pool{};

  CommandRegistry commands{};
  AuxWindowState aux{};

  // Accounts
  // The session file in the roaming data folder and the key that protects it.
  auth::SessionFile session_file{};
  // Where the backend, Firebase and the identity providers are.
  net::ServiceAddresses addresses = net::built_in_service_addresses();
  // The account pull a sign-in starts on a device without meetings; answers the number of
  // meetings written. Empty until the sync subsystem provides it.
  std::function<std::expected<std::int64_t, std::string>(App&, std::shared_ptr<db::Pool>)> fresh_device_pull{};
  // The Google and Apple sign-ins that wait for the browser, so the page can stop them.
  auth::BrowserWaits browser_waits{};
  // Told after every successful sign-in, once its session is stored (the automatic
  // summaries then try again what failed while signed out). Empty until provided.
  std::function<void(App&)> signed_in{};

  // Sync
  SyncState sync_state{};

  // Recording
  state::SharedMeetingState meeting_state{};

  // Transcription
  // Starts the automatic summary of a meeting whose transcript is ready, without waiting
  // for it; and the start-up scan that summarises recent meetings left without one
  // (waited for). Empty until the summaries subsystem provides them.
  std::function<void(App&, std::string meeting_id)> spawn_auto_summary{};
  std::function<void(App&)> pending_summary_scan{};

  // Library
  // Set by relaunch_app: once the event loop and the runtime have ended, start-up starts
  // the program again instead of exiting.
  std::atomic<bool> relaunch_requested{false};
};

}  // namespace orvane::lib
