/*
 * Settles, before anything else touches the data folder, whether this start runs, and lets the
 * copy that runs hear later ones. claim_data_folder hands back an exit code, a lock with or
 * without a listener, or an empty claim with which the start goes on unguarded. serve_later_starts
 * needs that same claim, which owns the lock and the listener.
 */
#include "lib/single_instance.h"

#include <utility>

#include "host/app_dirs.h"
#include "lib/aux_windows.h"
#include "state/app.h"
#include "util/log.h"

namespace orvane::lib {

InstanceClaim claim_data_folder(const std::expected<std::filesystem::path, std::string>& dir,
                                std::chrono::milliseconds answer_limit, std::chrono::milliseconds ending_limit) {
  InstanceClaim claim;
  if (!dir || !host::create_private_dirs(*dir)) return claim;
  auto lock = platform::InstanceLock::try_acquire(*dir);
  // Two layers: an error means that locking failed, an empty value that another process holds the
  // lock.
  if (lock && !*lock) {
    auto sent = platform::send_show_request(*dir, answer_limit);
    if (sent) {
      util::log_line("[orvane] already running; bringing its window forward");
      claim.end_with = 0;
      return claim;
    }
    if (sent.error().kind != platform::ShowRequestError::Kind::not_listening) {
      util::log_line("[orvane] already running, but the running copy did not answer (" + sent.error().text +
                     "); not starting another");
      claim.end_with = 1;
      return claim;
    }
    util::log_line("[orvane] the running copy is ending; waiting for it (" + sent.error().text + ")");
    lock = platform::InstanceLock::acquire_within(*dir, ending_limit);
    if (lock && !*lock) {
      util::log_line("[orvane] the running copy has not ended; not starting another");
      claim.end_with = 1;
      return claim;
    }
  }
  // An error of either attempt ends here; past it, *lock holds a lock.
  if (!lock) {
    util::log_line("[orvane] cannot lock the data folder " + dir->string() + ": " + lock.error());
    return claim;
  }
  claim.lock = std::move(*lock);
  auto listener = platform::ShowRequestListener::listen(*dir);
  if (listener) {
    claim.listener = *std::move(listener);
  } else {
    util::log_line("[orvane] a later start cannot bring this window forward: " + listener.error());
  }
  return claim;
}

void serve_later_starts(InstanceClaim& claim, state::App& app) {
  if (!claim.listener) return;
  claim.listener->start([&app] {
    // The request only posts to the event loop, where the window is opened; `app` is captured by
    // reference and must outlive the listener.
    app.shell.post_to_main([&app] {
      if (auto shown = open_main_window(app); !shown) {
        util::log_line("[orvane] cannot bring the window forward: " + shown.error());
      }
    });
  });
}

}  // namespace orvane::lib
