// The exchange with the summarisation endpoint: the request body we send, the answer we
// read, and the action items of that answer, which are passed on unchanged to the front
// end inside the summary-ready progress message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// One action item. Keys are snake_case on both sides; "owner" and "due_date" are always
// written, null when there is none.
struct ApiActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;  // free text as the endpoint wrote it
};

// The request body. It only refers to the caller's texts while one body is written.
struct SummarizeRequest {
  std::string_view transcript;
  std::string_view provider = "openai";
  std::optional<std::string_view> language{};
  std::optional<std::string_view> template_prompt{};
  std::optional<std::string_view> notes{};
};

// The successful answer.
struct SummarizeResponse {
  std::string summary_text;
  std::vector<ApiActionItem> action_items;
  std::optional<std::string> title;
  std::string model_used;
};

// Compact request body; absent optional values leave their keys out.
std::string write_summarize_request(const SummarizeRequest& request);

// Reads the whole answer body.
json::Result<SummarizeResponse> read_summarize_response_text(std::string_view body);

// One item as the summary-ready message carries it: {"text":..,"owner":..,"due_date":..},
// all three keys always present.
std::string write_api_action_item(const ApiActionItem& item);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::ApiActionItem> {
  using T = records::ApiActionItem;
  static constexpr std::string_view name = "ApiActionItem";
  static inline const auto fields = std::make_tuple(
      required("text", &T::text),
      optional("owner", &T::owner),
      optional("due_date", &T::due_date));
};

template <> struct Schema<records::SummarizeResponse> {
  using T = records::SummarizeResponse;
  static constexpr std::string_view name = "SummarizeResponse";
  static inline const auto fields = std::make_tuple(
      required("summary_text", &T::summary_text),
      required("action_items", &T::action_items),
      optional_default("title", &T::title),
      required("model_used", &T::model_used));
};

}  // namespace orvane::json
