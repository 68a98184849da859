// Fills the application's hooks (state::Hooks): the one place where a lower subsystem is
// told which function of a higher one to call.
#pragma once

#include "state/app_fwd.h"

namespace orvane::lib {

// Sets every hook; logs the names of any left empty, which the hooks test forbids.
void install_hooks(state::App& app);

}  // namespace orvane::lib
