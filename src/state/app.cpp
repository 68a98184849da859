/*
 * Looks up two things on the shared application handle: the write pool for a command, and whether
 * the recording is paused.
 */
#include "state/app.h"

#include <variant>

namespace orvane::state {

std::expected<std::shared_ptr<db::Pool>, std::string> write_pool(App& app, std::string_view command) {
  if (auto pool = app.pool.load()) return pool;
  return std::unexpected("command `" + std::string(command) + "`: the database is not open");
}

bool is_meeting_paused(App& app) {
  auto state = app.meeting_state.lock();
  // A poisoned state reads as not paused.
  if (!state) return false;
  const auto* recording = std::get_if<Recording>(&**state);
  return recording && recording->meeting.paused_at.has_value();
}

}  // namespace orvane::state
