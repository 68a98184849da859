// A meeting's summary and its action items as they travel: queued in sync_queue, posted
// to and hydrated from the backend, and listed for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// A summary as the backend knows it. `id` names this version of the summary and is made
// anew for every queued change.
struct SummaryPayload {
  std::string id;
  std::string summary_text;
  std::optional<std::string> model_used;
  std::int64_t generated_at = 0;       // Unix ms
  std::string device_id;
  std::int64_t client_updated_at = 0;  // Unix ms
};

// An action item as the backend knows it (no due date: that stays in the local row).
struct ActionItemPayload {
  std::string id;
  std::string text;
  std::optional<std::string> owner;
  bool done = false;
  std::string device_id;
  std::int64_t client_updated_at = 0;  // Unix ms
};

// An action item as the front end lists it.
struct ActionItemListItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
  bool done = false;
};

// The queued "update" of "summaries": the payload's six keys plus "meeting_id", as a
// generic object (keys in byte order).
std::string write_summary_queue_payload(const SummaryPayload& summary, std::string_view meeting_id);

// The body of POST /v1/meetings/<id>/summary: the six keys in declared order.
std::string write_summary_payload(const SummaryPayload& summary);

// A queued summary change, already parsed; "meeting_id" and other keys are skipped. The
// overload with the document also refuses a repeated key.
json::Result<SummaryPayload> read_summary_payload(const json::Value& value);
json::Result<SummaryPayload> read_summary_payload(const json::Document& doc, const json::Value& value);

// The body of GET /v1/meetings/<id>/summary.
json::Result<SummaryPayload> read_summary_payload_text(std::string_view text);

// The queued "insert" of "action_items": the item's six keys plus "meeting_id", as a
// generic object.
std::string write_action_item_queue_payload(const ActionItemPayload& item, std::string_view meeting_id);

// One element of "items" in the posted body: a generic object, keys in byte order.
json::Value action_item_to_generic(const ActionItemPayload& item);

// The body of POST /v1/meetings/<id>/action-items: {"items":[...]}.
std::string write_action_items_post_body(const std::vector<ActionItemPayload>& items);

// A queued action-item change, already parsed.
json::Result<ActionItemPayload> read_action_item_payload(const json::Value& value);
json::Result<ActionItemPayload> read_action_item_payload(const json::Document& doc, const json::Value& value);

// The body of GET /v1/meetings/<id>/action-items: a bare array of items.
json::Result<std::vector<ActionItemPayload>> read_action_item_payloads_text(std::string_view text);

// The result of list_action_items.
std::string write_action_item_list(const std::vector<ActionItemListItem>& items);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::SummaryPayload> {
  using T = records::SummaryPayload;
  static constexpr std::string_view name = "SummaryPayload";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      required("summary_text", &T::summary_text),
      optional("model_used", &T::model_used),
      required("generated_at", &T::generated_at),
      required("device_id", &T::device_id),
      required("client_updated_at", &T::client_updated_at));
};

template <> struct Schema<records::ActionItemPayload> {
  using T = records::ActionItemPayload;
  static constexpr std::string_view name = "ActionItemPayload";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      required("text", &T::text),
      optional("owner", &T::owner),
      required("done", &T::done),
      required("device_id", &T::device_id),
      required("client_updated_at", &T::client_updated_at));
};

template <> struct Schema<records::ActionItemListItem> {
  using T = records::ActionItemListItem;
  static constexpr std::string_view name = "ActionItemListItem";
  static inline const auto fields = std::make_tuple(
      required("text", &T::text),
      optional("owner", &T::owner),
      optional("dueDate", &T::due_date),
      required("done", &T::done));
};

}  // namespace orvane::json
