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
#include <string_view>
#include <vector>

#include "auth/oauth.h"
#include "auth/session_store.h"
#include "host/shell.h"
#include "ipc/registry.h"
#include "net/service_addresses.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app_fwd.h"
#include "state/meeting_state.h"
#include "state/pull_status.h"

namespace orvane::db {
class Pool;
}

namespace orvane::state {

// What the sync with the backend shares with the rest of the program.
struct SyncState {
  // Unix ms of the drain's last successful batch; 0 before the first.
  std::atomic<std::int64_t> last_sync_at{0};
  // The fresh-device pull while it runs or waits to be tried again.
  PullTracker pull{};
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

// The calls a subsystem makes into one above it (sign-in into the sync and the summaries,
// transcription into the summaries). The lower one cannot include the higher, so start-up
// fills these in one place (lib/hooks.cpp) before the event loop runs; a test starts that
// wiring and checks that none is left empty. Tests of one subsystem set only the hooks
// they need; an empty hook is skipped.
struct Hooks {
  // The account pull a sign-in starts on a device without meetings; answers the number of
  // meetings written.
  std::function<std::expected<std::int64_t, std::string>(App&, std::shared_ptr<db::Pool>)> fresh_device_pull{};
  // Told after every successful sign-in, once its session is stored (the automatic
  // summaries then try again what failed while signed out).
  std::function<void(App&)> signed_in{};
  // Starts the automatic summary of a meeting whose transcript is ready, without waiting
  // for it.
  std::function<void(App&, std::string meeting_id)> spawn_auto_summary{};
  // The start-up scan that summarises recent meetings left without one (waited for).
  std::function<void(App&)> pending_summary_scan{};

  // The names of the hooks that are empty; add each new hook here.
  std::vector<std::string_view> unset() const {
    std::vector<std::string_view> names;
    if (!fresh_device_pull) names.push_back("fresh_device_pull");
    if (!signed_in) names.push_back("signed_in");
    if (!spawn_auto_summary) names.push_back("spawn_auto_summary");
    if (!pending_summary_scan) names.push_back("pending_summary_scan");
    return names;
  }
};

// The account generation (raised by each sign-in and by sign-out) lives with the session
// file, `session_file.generation`: the pull and the hydration of a meeting note it when
// they start and check it inside each write transaction, so rows of an account that has
// signed out never land in the next account's database, and a token refresh stores its
// answer only under the generation it began with.
struct App {
  host::Shell& shell;
  runtime::Runtime& runtime;
  runtime::Clock& clock;
  // The shell's application data folder (resolution only; callers create it).
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;

  // The write pool; empty until start-up has opened the database.
  std::atomic<std::shared_ptr<db::Pool>> pool{};

  ipc::CommandRegistry<App> commands{};
  AuxWindowState aux{};
  Hooks hooks{};

  // Accounts
  // The session file in the roaming data folder and the key that protects it.
  auth::SessionFile session_file{};
  // Where the backend, Firebase and the identity providers are.
  net::ServiceAddresses addresses = net::built_in_service_addresses();
  // The Google and Apple sign-ins that wait for the browser, so the page can stop them.
  auth::BrowserWaits browser_waits{};
  // Set once a sign-in was refused over changes or recordings of no known account: the
  // next sign-in of this run, made knowing it, discards them.
  std::atomic<bool> unknown_changes_told{false};
  // Set once a sign-in was refused over what waits of an owner whose account Firebase said
  // is gone (kept in the database): the next sign-in of this run discards it.
  std::atomic<bool> gone_owner_told{false};

  // Sync
  SyncState sync_state{};

  // Recording
  SharedMeetingState meeting_state{};


  // Library
  // Set by relaunch_app: once the event loop and the runtime have ended, start-up starts
  // the program again instead of exiting.
  std::atomic<bool> relaunch_requested{false};
};

// The write pool a command that declares it gets, or the error text when the database is
// not open.
std::expected<std::shared_ptr<db::Pool>, std::string> write_pool(App& app, std::string_view command);

// True while a recording is paused.
bool is_meeting_paused(App& app);

}  // namespace orvane::state
