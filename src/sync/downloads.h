// The backend's downloads: the account's folders, meeting pages and templates for the
// fresh-device pull, and one meeting's transcript, summary and action items for its
// hydration. Each reads the token first, sends one GET, parses a 2xx answer (a body
// that does not read is Network "parse ...: ") and maps any other status. No refresh,
// no retry. Identifiers are percent-encoded as one path segment, the cursor as one query
// value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/api_error.h"
#include "records/folders.h"
#include "records/meetings.h"
#include "records/summaries.h"
#include "records/templates.h"
#include "records/transcript.h"
#include "sync/api_client.h"

namespace orvane::sync {

// The meetings of one page.
inline constexpr int kMeetingsPageLimit = 50;

// "/meetings?limit=50", with "&cursor=" and the encoded cursor when there is one.
std::string meetings_page_path(const std::optional<std::string>& cursor);

std::expected<records::FoldersListResponse, net::ApiError> get_folders(const BackendEnv& env);
std::expected<records::MeetingsPage, net::ApiError> get_meetings_page(const BackendEnv& env,
                                                                 const std::optional<std::string>& cursor);
std::expected<records::TemplatesListResponse, net::ApiError> get_templates_page(const BackendEnv& env);

std::expected<std::vector<records::TranscriptChunkPayload>, net::ApiError> get_meeting_transcript(
    const BackendEnv& env, std::string_view meeting_id);
// None when the backend answers 404: the meeting has no summary there.
std::expected<std::optional<records::SummaryPayload>, net::ApiError> get_remote_summary(const BackendEnv& env,
                                                                                   std::string_view meeting_id);
std::expected<std::vector<records::ActionItemPayload>, net::ApiError> get_remote_action_items(
    const BackendEnv& env, std::string_view meeting_id);

}  // namespace orvane::sync
