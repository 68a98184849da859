// The participants of an opened meeting as the front end shows them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/participants.h"

namespace orvane::commands {

// The name to show for the other side: when someone is marked as the user, and exactly one
// participant is not (self false or unknown), that participant's name; otherwise none.
std::optional<std::string> them_name(const std::vector<records::Participant>& participants);

records::ParticipantsView participants_view(std::vector<records::Participant> participants);

}  // namespace orvane::commands
