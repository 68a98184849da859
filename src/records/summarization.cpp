/*
 * Builds the request body key by key with a json::Writer, while reading the answer and writing an
 * action item rely on the Schema specialisations beside the types.
 */
#include "records/summarization.h"

namespace orvane::records {

std::string write_summarize_request(const SummarizeRequest& request) {
  std::string out;
  json::Writer w(out);
  // Only nullopt drops the key: an empty but present text is still written, as "notes":"".
  auto present = [&](std::string_view key, const std::optional<std::string_view>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
  };
  w.begin_object();
  w.key("transcript");
  w.string(request.transcript);
  w.key("provider");
  w.string(request.provider);
  present("language", request.language);
  present("template_prompt", request.template_prompt);
  present("notes", request.notes);
  w.end_object();
  return out;
}

json::Result<SummarizeResponse> read_summarize_response_text(std::string_view body) {
  return json::read_text<SummarizeResponse>(body);
}

std::string write_api_action_item(const ApiActionItem& item) { return json::write(item); }

}  // namespace orvane::records
