/*
 * Converts summaries and action items between records and the JSON used by the sync queue, the
 * backend and the front end. Queue payloads and posted action items pass through generic values,
 * whose keys come out in byte order, while the other writers go straight from record to text.
 */
#include "records/summaries.h"

namespace orvane::records {

namespace {

// The record as a generic object with "meeting_id" added beside its own keys.
template <class R>
std::string queue_payload(const R& record, std::string_view meeting_id) {
  json::Value obj = json::to_generic(record);
  // Added after the conversion because neither record has this key; the readers below skip it, so
  // a queued payload reads back into the same record type.
  obj["meeting_id"] = std::string(meeting_id);
  return json::write_value(obj);
}

}  // namespace

std::string write_summary_queue_payload(const SummaryPayload& summary, std::string_view meeting_id) {
  return queue_payload(summary, meeting_id);
}

std::string write_summary_payload(const SummaryPayload& summary) { return json::write(summary); }

json::Result<SummaryPayload> read_summary_payload(const json::Value& value) {
  return json::read<SummaryPayload>(value);
}

// Prefer this overload while the parsed document is at hand, since the value alone does not reveal
// a repeated key.
json::Result<SummaryPayload> read_summary_payload(const json::Document& doc, const json::Value& value) {
  return json::read<SummaryPayload>(doc, value);
}

json::Result<SummaryPayload> read_summary_payload_text(std::string_view text) {
  return json::read_text<SummaryPayload>(text);
}

std::string write_action_item_queue_payload(const ActionItemPayload& item, std::string_view meeting_id) {
  return queue_payload(item, meeting_id);
}

json::Value action_item_to_generic(const ActionItemPayload& item) { return json::to_generic(item); }

std::string write_action_items_post_body(const std::vector<ActionItemPayload>& items) {
  // Starts as an explicit array, so that no items still gives {"items":[]}.
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(action_item_to_generic(item));
  json::Value body = json::Value::object();
  body["items"] = std::move(list);
  return json::write_value(body);
}

json::Result<ActionItemPayload> read_action_item_payload(const json::Value& value) {
  return json::read<ActionItemPayload>(value);
}

json::Result<ActionItemPayload> read_action_item_payload(const json::Document& doc, const json::Value& value) {
  return json::read<ActionItemPayload>(doc, value);
}

json::Result<std::vector<ActionItemPayload>> read_action_item_payloads_text(std::string_view text) {
  return json::read_text<std::vector<ActionItemPayload>>(text);
}

std::string write_action_item_list(const std::vector<ActionItemListItem>& items) {
  return json::write(items);
}

}  // namespace orvane::records
