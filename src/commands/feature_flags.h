// get_feature_flags: the backend's switches, fetched without authorization at most once
// per registration (once per process in the program) and then answered from memory. Any
// failure of the fetch reads as every feature off, and that answer is kept too.
#pragma once

#include <chrono>

#include "host/app_dirs.h"
#include "state/app_fwd.h"

namespace orvane::commands {

// The whole exchange of the flag fetch, connect to the end of the body.
inline constexpr std::chrono::seconds kFeatureFlagsTimeout{8};

// `env` supplies ORVANE_API_URL, read anew at each fetch.
void register_feature_flag_commands(state::CommandRegistry& commands, host::EnvLookup env = host::process_env());

}  // namespace orvane::commands
