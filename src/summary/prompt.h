// The texts a summary request is made of: the transcript with speaker labels or behind a
// participants line, its cap, the template prompt, and the rule that tells whether a
// meeting title is worth keeping. All pure; texts are UTF-8 and sizes are bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/participants.h"
#include "records/templates.h"
#include "records/transcript.h"

namespace orvane::summary {

// The largest transcript sent, in bytes; a quarter of it is the "~50,000 tokens" of the
// warning line.
inline constexpr std::size_t kTranscriptCap = 200000;
inline constexpr std::string_view kCapWarning =
    "[WARNING: Long transcript truncated to ~50,000 tokens for summarization.]\n\n";

// The user's name and the other side's name, given only when both are known.
using NamesPair = std::pair<std::string, std::string>;

// The transcript text. Without names and with only generic speakers ("", "you", "them",
// "unknown") the chunk texts are joined by single blanks as stored; otherwise runs of one
// label become "Label: text text" lines ("you" is the self name or "You"; "them",
// "unknown" and "" the other name or "Them"; any other speaker is its own label).
std::string label_transcript(const std::vector<records::TranscriptChunkListItem>& chunks,
                             const std::optional<NamesPair>& names);

// "Participants: A (the user), B\n\n", or "" for no participants.
std::string participants_line(const std::vector<records::Participant>& participants);

// The text unchanged when it fits the cap, else its longest prefix of whole characters
// within the cap behind the warning line.
std::string cap_transcript(std::string text);

// The context, then (when there are sections) the section header and one "## title"
// block per section; Portuguese titles when the locale starts with "pt" in any case.
std::string build_template_prompt(std::string_view context,
                                  const std::vector<records::TemplateSection>& sections,
                                  const std::optional<std::string>& locale);

// The title trimmed of white space, or none when absent, empty, "meeting" or "untitled
// meeting" (ASCII letters in any case).
std::optional<std::string> meaningful_title(const std::optional<std::string>& title);

// `text` without leading and trailing Unicode white space. Text that is not valid UTF-8
// (which SQLite may hand back) is trimmed of ASCII white space only.
std::string_view trim_unicode(std::string_view text);

}  // namespace orvane::summary
