#include "transcribe/startup.h"

#include <memory>
#include <utility>

#include "state/app.h"
#include "transcribe/models.h"
#include "transcribe/recovery.h"
#include "util/log.h"

namespace orvane::transcribe {

// Both run on threads of their own: a model download or a row of summaries takes minutes,
// and on the task pool it would hold a thread that commands need.
void start_model_check(state::App& app) {
  (void)app.runtime.spawn_loop([&app] {
    if (auto r = ensure_models(app); !r) util::log_line("[model] startup download failed: " + r.error());
  });
}

void start_background_model_download(state::App& app) {
  (void)app.runtime.spawn_loop([&app] {
    if (auto r = ensure_models(app); !r) util::log_line("[model] background download failed: " + r.error());
  });
}

void start_transcription_recovery(state::App& app, RecoveryStep first) {
  auto pool = app.pool.load();
  if (!pool) return;
  (void)app.runtime.spawn_loop([&app, pool = std::move(pool), first = std::move(first)] {
    if (first) first(app, pool);
    recover_transcription_jobs(app, pool);
  });
}

}  // namespace orvane::transcribe
