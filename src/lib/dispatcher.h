// The command dispatcher: hands one call of a front-end command to its registered body,
// at once, on the task pool or on a thread of its own, and makes sure it is answered.
#pragma once

#include "ipc/registry.h"
#include "state/app.h"

namespace orvane::lib {

// Hands the call to its command. At-once commands are answered on this thread before the
// return; task commands are started on the runtime's task pool, deferred ones on a thread
// of their own, and answered when their body ends (from that thread). Every call of a
// registered command is answered exactly once, unless its body never returns. Returns false, without answering, when no command
// has the name or its body is not registered; the shell then answers that the command
// was not found.
bool invoke_handler(state::App& app, ipc::Call call, ipc::Answer answer);

// Registers the commands that the dispatcher answers itself: pill_show, pill_hide,
// pill_open_main, detection_dismiss, host_platform, system_audio_backend and
// participants_permission.
void register_immediate_commands(state::CommandRegistry& commands);

}  // namespace orvane::lib
