// Who took part in a meeting and when whose microphone was open: the two JSON lists kept
// in the `participants` and `speaker_timeline` columns of `meetings`, and the view of the
// participants that the front end is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// One person in the call as the tracker saw them. `self` is true for the user of this
// application, false for anyone else, and none when the tracker could not tell; none is
// written by leaving the key out, never as null.
struct Participant {
  std::string name;
  std::optional<bool> self;

  bool operator==(const Participant&) const = default;
};

// The names with an open microphone at recording time `t` (milliseconds since the
// recording started, paused time not counted). `open` none means the tracker had no
// reading; it is written as null and stays distinct from an empty list.
struct MicPoint {
  std::int64_t t = 0;
  std::optional<std::vector<std::string>> open;

  bool operator==(const MicPoint&) const = default;
};

// The answer of get_meeting_participants.
struct ParticipantsView {
  std::vector<Participant> participants;
  std::optional<std::string> them_name;  // the name to show for the other side
};

// The `participants` column: a JSON array of participants, the whole text.
json::Result<std::vector<Participant>> read_participants_text(std::string_view text);
std::string write_participants_text(const std::vector<Participant>& participants);
// The same list as a generic value, for the queued meeting change.
json::Value participants_to_value(const std::vector<Participant>& participants);

// The `speaker_timeline` column: a JSON array of points in the order they were added.
json::Result<std::vector<MicPoint>> read_speaker_timeline_text(std::string_view text);
std::string write_speaker_timeline_text(const std::vector<MicPoint>& timeline);

std::string write_participants_view(const ParticipantsView& view);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::Participant> {
  using T = records::Participant;
  static constexpr std::string_view name = "Participant";
  // "self" is left out when none and may also be left off the end of the array form.
  static inline const auto fields = std::make_tuple(
      required("name", &T::name),
      Field<T, std::optional<bool>>{"self", &T::self, Presence::optional,
                                    /*omit_when_none=*/true, /*may_trail=*/true, std::nullopt});
};

template <> struct Schema<records::MicPoint> {
  using T = records::MicPoint;
  static constexpr std::string_view name = "MicPoint";
  static inline const auto fields = std::make_tuple(
      required("t", &T::t),
      optional_default("open", &T::open));
};

template <> struct Schema<records::ParticipantsView> {
  using T = records::ParticipantsView;
  static constexpr std::string_view name = "ParticipantsView";
  static inline const auto fields = std::make_tuple(
      required("participants", &T::participants),
      optional("themName", &T::them_name));
};

}  // namespace orvane::json
