// The application handle and its command registry by name only, for headers that pass
// them on without reaching into them.
#pragma once

namespace orvane::ipc {
template <class Context>
class CommandRegistry;
}

namespace orvane::state {
struct App;
using CommandRegistry = ipc::CommandRegistry<App>;
}  // namespace orvane::state
