// Meeting hydration: a meeting taken over by the pull has its row but no children; this
// fetches its transcript, summary and action items from the backend, each kind only when
// the meeting has none of it locally, so local rows are never replaced or doubled.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "sync/api_client.h"
#include "sync/pull_store.h"

namespace orvane::sync {

// A transcript that cannot be fetched ("get_meeting_transcript: ...", nothing else is
// asked then) or stored (the database's text), a summary that cannot be fetched
// ("get_remote_summary: ...", reported after the action items were fetched; a 404 is no
// summary, not a failure), or a sign-out meanwhile, is an error; the action-item step
// passes over its failures. An identifier that cannot stand as a path segment
// (is_usable_path_id) is refused before any request.
std::expected<void, std::string> hydrate_meeting_from_backend(db::Pool& pool, const BackendEnv& backend,
                                                              const AccountGuard& guard,
                                                              std::string_view meeting_id);

}  // namespace orvane::sync
