/*
 * Reads backend flags and share links, and writes these and the sync status as JSON text for the
 * front end.
 */
#include "records/small_results.h"

namespace orvane::records {

std::string write_sync_status(const SyncStatus& status) { return json::write(status); }

json::Result<FeatureFlags> read_feature_flags_body(std::string_view body) {
  return json::read_text<FeatureFlags>(body);
}

std::string write_feature_flags(const FeatureFlags& flags) { return json::write(flags); }

json::Result<SharePayload> read_share_payload_body(std::string_view body) {
  return json::read_text<SharePayload>(body);
}

// Written key by key because the Schema spells the count "view_count", as the backend does;
// json::write would give the front end that key. A field added to SharePayload must be added here
// too.
void write_share_payload(json::Writer& w, const SharePayload& share) {
  w.begin_object();
  w.key("token");
  w.string(share.token);
  w.key("url");
  w.string(share.url);
  w.key("viewCount");
  w.i64(share.view_count);
  w.end_object();
}

std::string write_share_payload(const SharePayload& share) {
  std::string out;
  json::Writer w(out);
  write_share_payload(w, share);
  return out;
}

}  // namespace orvane::records
