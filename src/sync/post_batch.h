// The batch upload: one batch of queued changes becomes exactly one request to the
// backend. Nothing here touches the database or keeps state between calls, so a batch
// that is sent again is prepared anew from its queue rows and carries the same body.
#pragma once

#include <expected>
#include <span>

#include "db/sync_queue.h"
#include "net/api_error.h"
#include "sync/api_client.h"

namespace orvane::sync {

// The request of one batch, as prepared before anything is sent.
struct BatchRequest {
  std::string method;
  std::string path;  // after "/v1"
  std::optional<std::string> body;
  bool not_found_is_success = false;  // the deletes and the prune
};

// Chooses the route of `batch` (non-empty; several rows only for transcript chunks of one
// meeting) and builds its body. Local faults (an unknown table or op, a payload that does
// not read) are Server errors with status 0. Identifiers in the path are percent-encoded
// as one segment each.
std::expected<BatchRequest, net::ApiError> prepare_batch(std::span<const db::SyncQueueRow> batch);

// The identifier that the request of a batch whose first row is `first` puts into its
// path: the row id of a delete or a prune, the payload's "id" of a folder update, the
// payload's "meeting_id" of a summary, an action item or transcript chunks. None for a
// route without one, and where the payload does not give it (the preparation reports
// that). A batch whose path id is not usable (is_usable_path_id) is never sent.
std::optional<std::string> request_path_id(const db::SyncQueueRow& first);

// Sends the batch: success when the backend took every row of it, else the net::ApiError.
// A payload fault is reported before the session is read.
std::expected<void, net::ApiError> post_batch(const BackendEnv& env, std::span<const db::SyncQueueRow> batch);

}  // namespace orvane::sync
