// The summary commands: generate_summary (a summary now, with a template and a locale,
// progress on the page's channel), and, answered at once, summary_in_flight and
// summary_failure (the last automatic run's failure text, or null).
#pragma once

#include <optional>
#include <string>

#include "ipc/channel.h"
#include "state/app.h"
#include "summary/generator.h"

namespace orvane::commands {

inline constexpr std::string_view kSummaryInProgress = "summary_in_progress";
// The answer of a run that a sign-out or another user's sign-in ended: it reported
// nothing to the page, which must not take the silence for a summary.
inline constexpr std::string_view kSummaryAccountChanged =
    "the account changed during the summary: nothing was stored";

// The body of generate_summary: refused with "summary_in_progress" while a summary of
// the meeting runs; otherwise the run happens on a thread of its own and `answer` gets
// null (the run's own failures reach the page as SummaryError), kSummaryAccountChanged
// or the run's error text, after the meeting has left the in-flight set.
void generate_summary(state::App& app, std::string meeting_id, std::optional<std::string> template_id,
                      std::optional<std::string> locale, ipc::ChannelPtr on_capture, ipc::Answer answer,
                      summary::GeneratorOptions options = {});

// Registers generate_summary, summary_in_flight and summary_failure.
void register_summary_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
