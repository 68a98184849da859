// The start-up tasks of transcription, each started in the background by the setup hook
// at its place in the start-up order: the model check comes before the call detector,
// the recovery of unfinished jobs after it. Neither is waited for, and neither failure
// reaches the setup hook.
#pragma once

#include <functional>
#include <memory>

#include "state/app_fwd.h"

namespace orvane::db {
class Pool;
}

namespace orvane::transcribe {

// Downloads missing model files under the download lock; a failure is logged as
// "[model] startup download failed: {e}".
void start_model_check(state::App& app);

// Restarts the jobs an earlier run left unfinished, then runs the pending-summary scan
// and starts the removal of archives older than 30 days. `first`, when given, runs on the
// same thread before the jobs are looked at (the recovery of recordings, which makes
// jobs). Needs the write pool in the handle; without one nothing starts.
using RecoveryStep = std::function<void(state::App&, const std::shared_ptr<db::Pool>&)>;
void start_transcription_recovery(state::App& app, RecoveryStep first = {});

// The model check every meeting start runs in the background; a failure is logged as
// "[model] background download failed: ...".
void start_background_model_download(state::App& app);

}  // namespace orvane::transcribe
