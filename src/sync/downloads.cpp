/*
 * Fetches the account's lists and one meeting's children with a single authorized GET each, and
 * turns the answer into typed records or a net::ApiError. Five of the six downloads go through
 * get_json, which tests in a fixed order: no answer, a status outside 2xx, a body that broke off,
 * a body that does not parse. The summary walks the same order by hand, because a 404 is a result
 * there. Nothing is kept between calls, so the caller carries the cursor from page to page.
 */
#include "sync/downloads.h"

#include "net/http.h"

namespace orvane::sync {
namespace {

// A success answer whose body broke off, named as a parse failure of `what`.
net::ApiError unreadable(std::string_view what, const net::Failure& failure) {
  // The error is of the network kind although the status was 2xx, so a caller that goes by the
  // kind sees a failed transfer and not a refusal by the backend.
  return net::ApiError::network("parse " + std::string(what) + ": " + failure.text());
}

// One GET whose 2xx body is read by `read`; `what` names the answer in a parse failure.
template <class Read>
auto get_json(const BackendEnv& env, const std::string& path, std::string_view what, Read&& read)
    -> std::expected<typename decltype(read(std::string_view{}))::value_type, net::ApiError> {
  auto answer = send_authorized(env, "GET", path);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) return std::unexpected(error_of(*std::move(answer)));
  if (answer->body_failure) return std::unexpected(unreadable(what, *answer->body_failure));
  auto parsed = read(answer->body);
  if (!parsed) return std::unexpected(net::ApiError::network("parse " + std::string(what) + ": " + parsed.error()));
  return *std::move(parsed);
}

std::string meeting_path(std::string_view meeting_id, std::string_view tail) {
  // Only the identifier is encoded; the tail is appended as it is and must bring its own slash:
  // "m1" with "/summary" gives "/meetings/m1/summary".
  return "/meetings/" + net::path_segment(meeting_id) + std::string(tail);
}

}  // namespace

std::string meetings_page_path(const std::optional<std::string>& cursor) {
  std::string path = "/meetings?limit=" + std::to_string(kMeetingsPageLimit);
  // Only nullopt leaves the parameter out; an empty cursor still adds "&cursor=" with no value.
  if (cursor) path += "&cursor=" + net::percent_encode(*cursor);
  return path;
}

std::expected<records::FoldersListResponse, net::ApiError> get_folders(const BackendEnv& env) {
  return get_json(env, "/folders", "folders", records::read_folders_list_response_text);
}

std::expected<records::MeetingsPage, net::ApiError> get_meetings_page(const BackendEnv& env,
                                                                 const std::optional<std::string>& cursor) {
  return get_json(env, meetings_page_path(cursor), "meetings page", records::read_meetings_page_body);
}

std::expected<records::TemplatesListResponse, net::ApiError> get_templates_page(const BackendEnv& env) {
  return get_json(env, "/templates", "templates page", records::read_templates_list_response_text);
}

std::expected<std::vector<records::TranscriptChunkPayload>, net::ApiError> get_meeting_transcript(
    const BackendEnv& env, std::string_view meeting_id) {
  return get_json(env, meeting_path(meeting_id, "/transcript"), "transcript",
                  records::read_transcript_chunk_payloads_text);
}

std::expected<std::optional<records::SummaryPayload>, net::ApiError> get_remote_summary(const BackendEnv& env,
                                                                                   std::string_view meeting_id) {
  auto answer = send_authorized(env, "GET", meeting_path(meeting_id, "/summary"));
  if (!answer) return std::unexpected(answer.error());
  // This must come before the range check, which would turn the 404 into an error. The caller gets
  // a success holding an empty optional, so it has to test both layers.
  if (answer->status == 404) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) return std::unexpected(error_of(*std::move(answer)));
  // Tested after the status, so a 500 whose body broke off still goes through error_of.
  if (answer->body_failure) return std::unexpected(unreadable("summary", *answer->body_failure));
  auto summary = records::read_summary_payload_text(answer->body);
  if (!summary) return std::unexpected(net::ApiError::network("parse summary: " + summary.error()));
  return std::optional(*std::move(summary));
}

std::expected<std::vector<records::ActionItemPayload>, net::ApiError> get_remote_action_items(
    const BackendEnv& env, std::string_view meeting_id) {
  return get_json(env, meeting_path(meeting_id, "/action-items"), "action_items",
                  records::read_action_item_payloads_text);
}

}  // namespace orvane::sync
