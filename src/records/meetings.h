// A meeting at the program's boundaries: as the backend keeps it (pushed by the sync
// drain, pulled page by page on a fresh device) and as the front end lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// A meeting as the backend keeps it. Times are Unix milliseconds, durations milliseconds.
struct MeetingPayload {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> language;
  std::optional<std::string> folder_id;
  std::optional<std::string> notes;  // the one key left out, not null, when there is none
  std::string device_id;
  std::int64_t client_updated_at = 0;
};

// One page of the account's meetings; no cursor on the last page.
struct MeetingsPage {
  std::vector<MeetingPayload> meetings;
  std::optional<std::string> next_cursor;
};

// A meeting as the front end lists it; every key is written, null when there is no value.
struct MeetingListItem {
  std::string id;
  std::optional<std::string> title;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> duration_ms;
  std::string status;
  bool has_summary = false;
  std::optional<std::string> notes;
  std::optional<std::string> folder_id;
};

// The body posted for a queued meeting change.
std::string write_meeting_payload(const MeetingPayload& meeting);

// Reads the queued text of a meeting change. Keys that are not the record's ("status",
// "participants") are skipped, so writing the result back gives exactly the record's keys.
json::Result<MeetingPayload> read_meeting_payload_text(std::string_view text);

// Reads one page of GET /v1/meetings; one refused meeting refuses the page.
json::Result<MeetingsPage> read_meetings_page_body(std::string_view body);

std::string write_meeting_list_item(const MeetingListItem& item);
// The result of listing or searching meetings: "[]" when there is none.
std::string write_meeting_list(const std::vector<MeetingListItem>& items);
// The result of looking one meeting up: "null" when no meeting has the identifier.
std::string write_meeting_lookup(const std::optional<MeetingListItem>& item);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::MeetingPayload> {
  using T = records::MeetingPayload;
  static constexpr std::string_view name = "MeetingPayload";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      optional("title", &T::title),
      optional("started_at", &T::started_at),
      optional("ended_at", &T::ended_at),
      optional("duration_ms", &T::duration_ms),
      optional("language", &T::language),
      optional("folder_id", &T::folder_id),
      omitted_when_none("notes", &T::notes),
      required("device_id", &T::device_id),
      required("client_updated_at", &T::client_updated_at));
};

template <> struct Schema<records::MeetingsPage> {
  using T = records::MeetingsPage;
  static constexpr std::string_view name = "MeetingsPage";
  static inline const auto fields = std::make_tuple(
      required("meetings", &T::meetings),
      optional("next_cursor", &T::next_cursor));
};

template <> struct Schema<records::MeetingListItem> {
  using T = records::MeetingListItem;
  static constexpr std::string_view name = "MeetingListItem";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      optional("title", &T::title),
      required("startedAt", &T::started_at),
      optional("endedAt", &T::ended_at),
      optional("durationMs", &T::duration_ms),
      required("status", &T::status),
      required("hasSummary", &T::has_summary),
      optional("notes", &T::notes),
      optional("folderId", &T::folder_id));
};

}  // namespace orvane::json
