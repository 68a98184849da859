#include "lib/setup.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "commands/auth.h"
#include "commands/bootstrap.h"
#include "commands/database.h"
#include "commands/meeting.h"
#include "db/damage.h"
#include "db/open.h"
#include "detect/call_detector.h"
#include "detect/participants.h"
#include "auth/session_store.h"
#include "host/app_dirs.h"
#include "keychain/key_move.h"
#include "lib/aux_windows.h"
#include "platform/private_folder.h"
#include "sync/drain.h"
#include "transcribe/recording_recovery.h"
#include "transcribe/startup.h"
#include "util/log.h"
#include "util/unicode.h"

namespace orvane::lib {

using host::create_private_dirs;
using state::App;

namespace {

constexpr std::string_view kDatabaseFile = "orvane.db";

// What the data folder holds of the user's own, closed to other users at every start: the
// database with its write-ahead log and shared memory, the log, the stored session and
// the recordings.
constexpr std::string_view kPrivateFiles[] = {kDatabaseFile, "orvane.db-wal", "orvane.db-shm", "orvane.log",
                                              auth::kSessionFileName};
constexpr std::string_view kPrivateFolders[] = {"recordings"};

[[noreturn]] void fatal(std::string_view message) {
  util::log_line(message);
  std::_Exit(101);
}

}  // namespace

std::expected<std::string, std::string> database_url(const std::filesystem::path& dir) {
  const std::string path = (dir / kDatabaseFile).native();
  if (!util::is_valid_utf8(path)) {
    return std::unexpected("the path of orvane.db is not valid UTF-8 text");
  }
  return "sqlite:" + path + "?mode=rwc";
}

std::expected<std::shared_ptr<db::Pool>, std::string> open_app_database(App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("no app_data_dir: " + dir.error());
  if (auto made = create_private_dirs(*dir); !made) {
    return std::unexpected("Failed to create app_data_dir: " + made.error());
  }
  platform::close_to_others(*dir, kPrivateFiles, kPrivateFolders);
  auto url = database_url(*dir);
  if (!url) return std::unexpected(url.error());
  // SQLite makes a new database readable by all (0644), and its write-ahead log and
  // shared memory take the database's mode: made here first, for this user only. A file
  // that cannot be made is told by the open below.
  (void)platform::create_private_file(*dir / kDatabaseFile);
  // Blocks the event loop until the schema and every migration step have run: no
  // command may see the database before that.
  auto pool = db::open_database(*url);
  if (!pool) {
    std::string message = db::open_database_failure(pool.error());
    if (db::is_damage(pool.error().code)) message += "\n\n" + db::damaged_database_notice((*dir / kDatabaseFile).string());
    return std::unexpected(std::move(message));
  }
  return *std::move(pool);
}

namespace {

// The call detector of the running program: the sound server's holders over one kept
// connection, the X11 titles, the meeting stop routine, the participants tracker and the
// popup.
detect::DetectorDeps system_detector_deps(App& app) {
  auto holders = std::make_shared<capture::MicSessionReader>();
  return detect::DetectorDeps{
      .list_holders = [holders] { return holders->read(); },
      .window_titles = detect::x11_window_titles(),
      .start_auto_stop =
          [&app](std::string meeting_id) {
            commands::auto_stop_after_call_end(app, commands::RecorderDeps::system(), std::move(meeting_id));
          },
      .track_participants =
          [&app](std::string meeting_id, std::int64_t active_ms) {
            detect::spawn_participants_tracker_once(app, std::move(meeting_id), active_ms);
          },
      .show_popup = [&app](records::DetectPayload payload) { show_detect_popup(app, std::move(payload)); },
  };
}

void start_call_detector(App& app) {
  (void)app.runtime.spawn_loop([&app](std::stop_token stop) {
    detect::run_call_detector(app, system_detector_deps(app), app.clock, std::move(stop));
  });
}

// Steps 2 to 5 of start-up.
void start_after_main_page(App& app) {
  keychain::start_key_move(app);                                                // 2
  transcribe::start_model_check(app);                                           // 3
  start_call_detector(app);                                                     // 4
  transcribe::start_transcription_recovery(app, transcribe::recover_recordings);  // 5
}

}  // namespace

void setup_app(App& app) { setup_app(app, fatal); }

void setup_app(App& app, const std::function<void(std::string_view message)>& fatal_exit) {
  auto pool = open_app_database(app);
  if (!pool) {
    fatal_exit(pool.error());
    std::_Exit(101);
  }
  app.pool.store(*pool);
  // Before any query of start-up: a damaged page met from now on reaches the page.
  commands::watch_database_damage(app, **pool);
  commands::reconcile_account_owner(app, **pool);

  // Start-up tasks, in this order, as their subsystems land; each runs detached on the
  // runtime with its own clone of what it needs:
  //   1. the sync drain (with the write pool)                      -- before the windows
  //   -- once the main window's page has loaded --
  //   2. the key move (with the application data folder, resolved again; skipped
  //      without a message when that fails)
  //   3. the start-up model check ("[model] startup download failed: " on failure)
  //   4. the call detector
  //   5. the recovery of unfinished transcription jobs (with the write pool), after that
  //      of recordings left 'recording' by a process that is gone
  sync::start_sync_drain(app);  // 1
  // A fresh-device pull that an earlier run left unfinished goes on.
  commands::resume_pull_at_start(app, *pool);

  // The rest waits until the main window's page has loaded, and the two hidden windows
  // until it has drawn its first screen: they share its web process, which until then
  // has only that page to load and run.
  app.shell.when_page_loaded(kMainWindow, [&app] { start_after_main_page(app); });
  create_small_windows_after_first_screen(app);
}

}  // namespace orvane::lib
