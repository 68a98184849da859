/*
 * Pairs a participant list with the one name that can stand for the other side, and gives up on
 * that name as soon as a second candidate turns up.
 */
#include "commands/participants_view.h"

#include <algorithm>
#include <utility>

namespace orvane::commands {

std::optional<std::string> them_name(const std::vector<records::Participant>& participants) {
  const auto is_self = [](const records::Participant& p) { return p.self == true; };
  if (std::ranges::none_of(participants, is_self)) return std::nullopt;
  const records::Participant* other = nullptr;
  for (const auto& p : participants) {
    if (is_self(p)) continue;
    if (other) return std::nullopt;
    other = &p;
  }
  if (!other) return std::nullopt;
  return other->name;
}

records::ParticipantsView participants_view(std::vector<records::Participant> participants) {
  // Taken first, because the next line moves the list away.
  auto name = them_name(participants);
  return {std::move(participants), std::move(name)};
}

}  // namespace orvane::commands
