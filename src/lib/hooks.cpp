#include "lib/hooks.h"

#include <string>

#include "commands/auth.h"
#include "json/value.h"
#include "json/write.h"
#include "state/app.h"
#include "summary/auto.h"
#include "sync/pull.h"
#include "util/log.h"

namespace orvane::lib {

void install_hooks(state::App& app) {
  app.hooks.fresh_device_pull = sync::fresh_device_pull;
  // spawn_auto_summary, pending_summary_scan and signed_in share one retry state.
  summary::install_auto_summaries(app);
  // A session the sign-in service ended, whichever refresh learnt it, sends the page to
  // the sign-in screen with its reason.
  {
    std::lock_guard note(app.session_file.ended->mutex);
    app.session_file.ended->announce = [&app](std::string_view code) {
      commands::note_session_ended(app, code);
      app.shell.emit("session-ended", json::write_value(json::Value{{"code", std::string(code)}}));
    };
  }

  std::string missing;
  for (std::string_view name : app.hooks.unset()) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) util::log_line("[setup] hooks left empty: " + missing);
}

}  // namespace orvane::lib
