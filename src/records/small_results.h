// Small answers passed to the front end: the sync status, the backend's feature flags and
// a meeting's share link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace orvane::records {

// The answer of get_sync_status.
struct SyncStatus {
  std::uint64_t pending = 0;              // changes waiting in the sync queue that may still sync
  std::optional<std::string> last_error;  // an error recorded on a queued change
  std::int64_t last_sync_at = 0;          // Unix milliseconds
  // Recordings whose transcript has not been made yet: like the pending changes, they
  // exist on this computer only, and sign-out removes them.
  std::uint64_t waiting_recordings = 0;
  // Changes the backend refused for good: never sent again, they are not pending, and
  // sign-out loses them. The error is the oldest one's refusal.
  std::uint64_t refused_changes = 0;
  std::optional<std::string> refused_error;
  // The account's library is still being fetched from the backend (a new device's pull
  // runs or waits to be tried again); while it waits, the last try's failure and the Unix
  // milliseconds of the next try (0 while a try runs).
  bool pulling = false;
  std::optional<std::string> pull_error;
  std::int64_t pull_retry_at = 0;
};

// The backend's switches; snake_case in both directions.
struct FeatureFlags {
  bool byok_enabled = false;
};

// A meeting's share link. Read from the backend with "view_count", written to the front
// end with "viewCount".
struct SharePayload {
  std::string token;
  std::string url;
  std::int64_t view_count = 0;
};

std::string write_sync_status(const SyncStatus& status);

// The whole body of GET /v1/feature-flags.
json::Result<FeatureFlags> read_feature_flags_body(std::string_view body);
std::string write_feature_flags(const FeatureFlags& flags);

// The whole body of the backend's answer to creating or fetching a share.
json::Result<SharePayload> read_share_payload_body(std::string_view body);
// {"token":..,"url":..,"viewCount":..}
void write_share_payload(json::Writer& w, const SharePayload& share);
std::string write_share_payload(const SharePayload& share);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::SyncStatus> {
  using T = records::SyncStatus;
  static constexpr std::string_view name = "SyncStatus";
  static inline const auto fields = std::make_tuple(
      required("pending", &T::pending),
      optional("lastError", &T::last_error),
      required("lastSyncAt", &T::last_sync_at),
      required("waitingRecordings", &T::waiting_recordings),
      required("refusedChanges", &T::refused_changes),
      optional("refusedError", &T::refused_error),
      required("pulling", &T::pulling),
      optional("pullError", &T::pull_error),
      required("pullRetryAt", &T::pull_retry_at));
};

template <> struct Schema<records::FeatureFlags> {
  using T = records::FeatureFlags;
  static constexpr std::string_view name = "FeatureFlags";
  static inline const auto fields = std::make_tuple(
      defaulted("byok_enabled", &T::byok_enabled, false));
};

// The backend's form; the front end's form is written by write_share_payload.
template <> struct Schema<records::SharePayload> {
  using T = records::SharePayload;
  static constexpr std::string_view name = "SharePayload";
  static inline const auto fields = std::make_tuple(
      required("token", &T::token),
      required("url", &T::url),
      defaulted("view_count", &T::view_count, std::int64_t{0}));
};

}  // namespace orvane::json
