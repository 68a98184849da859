/*
 * Converts participant lists and microphone timelines between records and JSON text or values. Key
 * names and omission rules come from the Schema specialisations in the header, so a change of
 * stored form belongs there and affects reading and writing together.
 */
#include "records/participants.h"

namespace orvane::records {

json::Result<std::vector<Participant>> read_participants_text(std::string_view text) {
  return json::read_text<std::vector<Participant>>(text);
}

std::string write_participants_text(const std::vector<Participant>& participants) {
  return json::write(participants);
}

json::Value participants_to_value(const std::vector<Participant>& participants) {
  return json::to_generic(participants);
}

json::Result<std::vector<MicPoint>> read_speaker_timeline_text(std::string_view text) {
  return json::read_text<std::vector<MicPoint>>(text);
}

std::string write_speaker_timeline_text(const std::vector<MicPoint>& timeline) {
  return json::write(timeline);
}

std::string write_participants_view(const ParticipantsView& view) { return json::write(view); }

}  // namespace orvane::records
