#include "lib/hooks.h"

#include <string>

#include "state/app.h"
#include "summary/auto.h"
#include "sync/pull.h"
#include "util/log.h"

namespace orvane::lib {

void install_hooks(state::App& app) {
  app.hooks.fresh_device_pull = sync::fresh_device_pull;
  // spawn_auto_summary, pending_summary_scan and signed_in share one retry state.
  summary::install_auto_summaries(app);

  std::string missing;
  for (std::string_view name : app.hooks.unset()) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) util::log_line("[setup] hooks left empty: " + missing);
}

}  // namespace orvane::lib
