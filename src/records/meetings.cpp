/*
 * Converts meetings to and from JSON text by the Schema tables in the header, which decide for
 * each key whether a missing value is refused, written as null or left out.
 */
#include "records/meetings.h"

namespace orvane::records {

std::string write_meeting_payload(const MeetingPayload& meeting) { return json::write(meeting); }

json::Result<MeetingPayload> read_meeting_payload_text(std::string_view text) {
  return json::read_text<MeetingPayload>(text);
}

json::Result<MeetingsPage> read_meetings_page_body(std::string_view body) {
  return json::read_text<MeetingsPage>(body);
}

std::string write_meeting_list_item(const MeetingListItem& item) { return json::write(item); }

std::string write_meeting_list(const std::vector<MeetingListItem>& items) {
  return json::write(items);
}

// The optional itself is passed on, so no branch is needed here for null.
std::string write_meeting_lookup(const std::optional<MeetingListItem>& item) {
  return json::write(item);
}

}  // namespace orvane::records
