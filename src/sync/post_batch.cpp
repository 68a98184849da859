/*
 * Turns a batch of queued changes into one request, sends it and reduces the answer to success or
 * a net::ApiError. prepare_batch checks the identifier meant for the path, then picks by table
 * name the function that builds method, path and body. Payloads are read into records and written
 * out anew, not forwarded as queued. Whatever fails before sending becomes a server error with
 * status 0, which the drain refuses for good. Only transcript chunks use more than the first row,
 * so rows of other tables must come alone.
 */
#include "sync/post_batch.h"

#include <limits>

#include "json/value.h"
#include "json/write.h"
#include "net/http.h"
#include "records/folders.h"
#include "records/meetings.h"
#include "records/summaries.h"
#include "records/templates.h"
#include "records/transcript.h"
#include "util/log.h"

namespace orvane::sync {
namespace {

using Prepared = std::expected<BatchRequest, net::ApiError>;

// No HTTP answer has status 0, so it marks a fault found on this side, and the drain's
// refused_for_good tests for it. A network error here would put the row on back-off and fail the
// same way at each try.
std::unexpected<net::ApiError> local_error(std::string text) { return std::unexpected(net::ApiError::server(0, std::move(text))); }

std::string seg(std::string_view id) { return net::path_segment(id); }

// The last value is not_found_is_success: a record the backend no longer has is as good as
// deleted, so a 404 lets the row leave the queue.
BatchRequest delete_of(std::string path) { return {"DELETE", std::move(path), std::nullopt, true}; }
// Here a 404 stays an error, which the drain retries up to kNotFoundTries before it refuses the
// change.
BatchRequest post_of(std::string path, std::string body) { return {"POST", std::move(path), std::move(body), false}; }

// The first row's payload parsed, with its string "meeting_id".
struct MeetingScoped {
  // Kept beside the identifier so that the record readers work on the same parse.
  json::Document doc;
  std::string meeting_id;
};

std::expected<MeetingScoped, net::ApiError> parse_meeting_scoped(const db::SyncQueueRow& row) {
  auto doc = json::parse(row.payload_json);
  if (!doc) return local_error("parse_payload: " + doc.error());
  const std::string* meeting_id = json::find_string(doc->root(), "meeting_id");
  if (!meeting_id) return local_error("missing meeting_id in payload");
  // The pointer leads into doc, and the braces below move doc before they take the identifier, so
  // the text is copied out first.
  std::string id = *meeting_id;
  return MeetingScoped{*std::move(doc), std::move(id)};
}

Prepared prepare_meetings(const db::SyncQueueRow& row) {
  // Settled before the payload is read: a delete needs nothing but its row_id.
  if (row.op == "delete") return delete_of("/meetings/" + seg(row.row_id));
  if (row.op != "insert" && row.op != "update") return local_error("bad_op: " + row.op);
  auto meeting = records::read_meeting_payload_text(row.payload_json);
  if (!meeting) return local_error("parse_payload: " + meeting.error());
  return post_of("/meetings", records::write_meeting_payload(*meeting));
}

Prepared prepare_folders(const db::SyncQueueRow& row) {
  if (row.op == "delete") return delete_of("/folders/" + seg(row.row_id));
  if (row.op != "insert" && row.op != "update") return local_error("bad_op: " + row.op);
  auto folder = records::read_folder_payload_text(row.payload_json);
  if (!folder) return local_error("parse_folder_payload: " + folder.error());
  if (row.op == "insert") return post_of("/folders", records::write_folder_payload(*folder));
  // The path takes the identifier from the payload, not row_id; request_path_id reads the same
  // field, so the value it hands out for checking is the one sent.
  return BatchRequest{"PUT", "/folders/" + seg(folder->id), records::write_folder_payload(*folder), false};
}

Prepared prepare_templates(const db::SyncQueueRow& row) {
  if (row.op == "delete") return delete_of("/templates/" + seg(row.row_id));
  if (row.op != "insert" && row.op != "update") return local_error("bad_op: " + row.op);
  auto tpl = records::read_template_payload_text(row.payload_json);
  if (!tpl) return local_error("parse_template_payload: " + tpl.error());
  return post_of("/templates", records::write_template_payload(*tpl));
}

Prepared prepare_summary(const db::SyncQueueRow& row) {
  auto scoped = parse_meeting_scoped(row);
  if (!scoped) return std::unexpected(scoped.error());
  auto summary = records::read_summary_payload(scoped->doc, scoped->doc.root());
  if (!summary) return local_error("parse_summary_payload: " + summary.error());
  util::log_line("[drain] posting summary for meeting_id=" + scoped->meeting_id +
                 " attempts=" + std::to_string(row.attempts));
  return post_of("/meetings/" + seg(scoped->meeting_id) + "/summary", records::write_summary_payload(*summary));
}

Prepared prepare_action_item(const db::SyncQueueRow& row) {
  auto scoped = parse_meeting_scoped(row);
  if (!scoped) return std::unexpected(scoped.error());
  auto item = records::read_action_item_payload(scoped->doc, scoped->doc.root());
  if (!item) return local_error("parse_action_item_payload: " + item.error());
  // The endpoint's body is written from a list, while a queue row carries one item, so the list
  // has exactly one entry.
  return post_of("/meetings/" + seg(scoped->meeting_id) + "/action-items",
                 records::write_action_items_post_body({*item}));
}

// Each row's payload is read once: in one pass when it is a flat object, else through the
// full parser, whose faults are reported in row order (for the first row, a missing
// meeting id before a refused payload).
Prepared prepare_chunks(std::span<const db::SyncQueueRow> batch) {
  // Needs a batch with at least one row; prepare_batch turns an empty one away. The first row
  // alone decides the operation and the meeting. Later rows are not compared with it here:
  // ChunkBatcher has already let in only rows with the same meeting id.
  const db::SyncQueueRow& first = batch.front();
  if (first.op == "delete") {
    util::log_line("[drain] deleting server transcript for meeting_id=" + first.row_id + " (legacy op)");
    return delete_of("/meetings/" + seg(first.row_id) + "/transcript");
  }
  std::string meeting_id;
  std::vector<records::TranscriptChunkPayload> chunks;
  chunks.reserve(batch.size());
  for (const db::SyncQueueRow& row : batch) {
    // Each turn of the loop either adds one chunk or returns, so the list is empty at the first
    // row and at no other.
    const bool is_first = chunks.empty();
    if (auto queued = records::read_queued_transcript_chunk(row.payload_json)) {
      if (is_first) {
        if (!queued->meeting_id) return local_error("missing meeting_id in payload");
        meeting_id = *std::move(queued->meeting_id);
      }
      chunks.push_back(std::move(queued->chunk));
      continue;
    }
    auto doc = json::parse(row.payload_json);
    // A fault in any row ends the whole call, so a request never goes out with part of the batch.
    if (!doc) return local_error("parse_payload: " + doc.error());
    if (is_first) {
      const std::string* id = json::find_string(doc->root(), "meeting_id");
      if (!id) return local_error("missing meeting_id in payload");
      meeting_id = *id;
    }
    auto chunk = records::read_transcript_chunk_payload(*doc, doc->root());
    if (!chunk) return local_error("parse_chunk_payload: " + chunk.error());
    chunks.push_back(*std::move(chunk));
  }
  util::log_line("[drain] posting " + std::to_string(chunks.size()) + " transcript chunk(s) for meeting_id=" +
                 meeting_id);
  return post_of("/meetings/" + seg(meeting_id) + "/transcript", records::write_transcript_chunks_body(chunks));
}

Prepared prepare_prune(const db::SyncQueueRow& row) {
  auto doc = json::parse(row.payload_json);
  if (!doc) return local_error("parse_payload: " + doc.error());
  const json::Value& root = doc->root();
  std::int64_t watermark = 0;
  bool found = false;
  if (root.is_object()) {
    auto it = root.find("watermark");
    if (it != root.end()) {
      // is_number_integer also holds for unsigned values, hence the second test. A parsed -1 takes
      // this branch, while 5 is stored as unsigned and takes the next one. There
      // 9223372036854775808, one above the int64 maximum, is passed over instead of wrapping to a
      // negative watermark.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        watermark = it->get<std::int64_t>();
        found = true;
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        watermark = static_cast<std::int64_t>(it->get<std::uint64_t>());
        found = true;
      }
    }
  }
  // Reached alike by a root that is no object, an absent field, a fraction such as 1.5, a string
  // and a number too large.
  if (!found) return local_error("missing watermark in payload");
  util::log_line("[drain] pruning server transcript for meeting_id=" + row.row_id +
                 " watermark=" + std::to_string(watermark));
  json::Value body = json::Value::object();
  body["watermark"] = watermark;
  BatchRequest request = post_of("/meetings/" + seg(row.row_id) + "/transcript/prune", json::write_value(body));
  // post_of leaves this false. A prune only removes, as a delete does, so a 404 leaves nothing to
  // do.
  request.not_found_is_success = true;
  return request;
}

}  // namespace

// Answers the identifier that the matching prepare function will put into the path, so the two
// must change together. The drain uses it to drop rows that can never be sent, and prepare_batch
// checks it once more.
std::optional<std::string> request_path_id(const db::SyncQueueRow& first) {
  const std::string& table = first.table_name;
  const bool crud = table == "meetings" || table == "folders" || table == "note_templates";
  // Tested before the payload cases below: a transcript_chunks delete names its meeting in row_id,
  // its other operations in the payload.
  if ((crud || table == "transcript_chunks") && first.op == "delete") return first.row_id;
  if (table == "transcript_prune") return first.row_id;
  if (table == "folders" && first.op == "update") {
    auto folder = records::read_folder_payload_text(first.payload_json);
    // No identifier is not a verdict on the row: prepare_folders reads the payload again and
    // reports the parse failure.
    if (!folder) return std::nullopt;
    return folder->id;
  }
  if (table == "summaries" || table == "action_items" || table == "transcript_chunks") {
    return db::payload_meeting_id(first.payload_json);
  }
  // Inserts that post to a collection have no identifier in their path. An unknown table also ends
  // here and is named by prepare_batch.
  return std::nullopt;
}

std::expected<BatchRequest, net::ApiError> prepare_batch(std::span<const db::SyncQueueRow> batch) {
  // An empty batch is outside the contract; answer it as a local fault, never a crash.
  if (batch.empty()) return local_error("empty_batch");
  const db::SyncQueueRow& first = batch.front();
  const std::string& table = first.table_name;
  if (auto id = request_path_id(first); id && !is_usable_path_id(*id)) {
    return local_error("unusable_path_id: \"" + *id + "\"");
  }
  if (table == "meetings") return prepare_meetings(first);
  if (table == "folders") return prepare_folders(first);
  if (table == "note_templates") return prepare_templates(first);
  if (table == "summaries") return prepare_summary(first);
  if (table == "action_items") return prepare_action_item(first);
  if (table == "transcript_chunks") return prepare_chunks(batch);
  if (table == "transcript_prune") return prepare_prune(first);
  util::log_line("[drain] unknown table_name=" + table + " in sync_queue row id=" + std::to_string(first.id));
  // As a local error this gets the row refused and kept with its text, not deleted.
  return local_error("unknown_table: " + table);
}

std::expected<void, net::ApiError> post_batch(const BackendEnv& env, std::span<const db::SyncQueueRow> batch) {
  auto request = prepare_batch(batch);
  if (!request) return std::unexpected(request.error());
  auto answer = send_authorized(env, request->method, request->path, request->body);
  if (!answer) return std::unexpected(answer.error());
  const int status = answer->status;
  // The body is not looked at on success, so a 2xx whose body broke off still counts as taken and
  // the drain deletes the rows. Any other status, a 401 included, goes back as an error;
  // refreshing and retrying are the drain's part.
  if ((status >= 200 && status <= 299) || (status == 404 && request->not_found_is_success)) return {};
  return std::unexpected(error_of(*std::move(answer)));
}

}  // namespace orvane::sync
