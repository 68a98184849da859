/*
 * Builds the text pieces of a summary request from records and strings passed in, keeping nothing
 * between calls. trim_unicode is the shared step: label_transcript runs it on each chunk of a
 * labelled transcript, and meaningful_title runs it before comparing. Comparisons with fixed words
 * fold ASCII letters at most, so the process locale has no influence on them.
 */
#include "summary/prompt.h"

#include <cstdint>

#include "util/unicode.h"

namespace orvane::summary {
namespace {

constexpr std::string_view kSectionHeader =
    "\n\nGenerate the meeting summary using ONLY these sections, in this order:\n";

// Matches exact lower case: "You" counts as a speaker of its own and switches label_transcript to
// the labelled form.
bool generic_speaker(std::string_view s) { return s.empty() || s == "you" || s == "them" || s == "unknown"; }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds A to Z alone; the bytes of a multi-byte UTF-8 character have to be identical to match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The result is a view, so it must not outlive the buffer behind `text`.
std::string_view trim_unicode(std::string_view text) {
  if (auto trimmed = util::trim_white_space(text)) return *trimmed;
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string label_transcript(const std::vector<records::TranscriptChunkListItem>& chunks,
                             const std::optional<NamesPair>& names) {
  bool plain = !names.has_value();
  // One chunk with its own speaker name is enough to label the whole transcript.
  for (const auto& c : chunks) plain = plain && generic_speaker(c.speaker);
  std::string out;
  if (plain) {
    std::size_t size = 0;
    // Counts a blank for every chunk, one more than is written: "ab" and "c" reserve 5 bytes for
    // the 4 of "ab c".
    for (const auto& c : chunks) size += c.text.size() + 1;
    out.reserve(size);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) out += ' ';
      out += chunks[i].text;
    }
    return out;
  }

  const std::string_view self_label = names ? std::string_view(names->first) : std::string_view("You");
  const std::string_view them_label = names ? std::string_view(names->second) : std::string_view("Them");
  std::string_view previous;
  bool first = true;
  for (const auto& c : chunks) {
    std::string_view label = c.speaker;
    if (c.speaker == "you") label = self_label;
    else if (c.speaker == "them" || c.speaker == "unknown" || c.speaker.empty()) label = them_label;
    const std::string_view text = trim_unicode(c.text);
    // Runs are formed by label, not by speaker. With names "A" and "B", the chunks you "Hi", them
    // "Hello", unknown " there " give "A: Hi\nB: Hello there". `first` is tested because an empty
    // name would equal the still empty `previous` and the opening label would be lost.
    if (!first && label == previous) {
      out += ' ';
    } else {
      if (!first) out += '\n';
      out += label;
      out += ": ";
      previous = label;
    }
    out += text;
    first = false;
  }
  return out;
}

std::string participants_line(const std::vector<records::Participant>& participants) {
  if (participants.empty()) return {};
  std::string out = "Participants: ";
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i > 0) out += ", ";
    out += participants[i].name;
    if (participants[i].self == true) out += " (the user)";
  }
  out += "\n\n";
  return out;
}

// The warning comes on top of the cap, so a result can exceed kTranscriptCap and a second call
// would cut it again.
std::string cap_transcript(std::string text) {
  if (text.size() <= kTranscriptCap) return text;
  // Back up to the start of the character that straddles the cap, if one does.
  const std::size_t end = util::char_boundary_before(text, kTranscriptCap);
  std::string out;
  out.reserve(kCapWarning.size() + end);
  out += kCapWarning;
  out.append(text, 0, end);
  return out;
}

std::string build_template_prompt(std::string_view context,
                                  const std::vector<records::TemplateSection>& sections,
                                  const std::optional<std::string>& locale) {
  // Looks at the first two bytes alone, so "pt", "PT" and "pt-BR" all match.
  const bool portuguese = locale && locale->size() >= 2 && ascii_iequals(std::string_view(*locale).substr(0, 2), "pt");
  std::string out(context);
  if (sections.empty()) return out;
  out += kSectionHeader;
  for (const auto& s : sections) {
    out += "\n## ";
    // A section without a Portuguese title keeps its default one; the instructions do not depend
    // on the locale.
    out += portuguese && s.title_pt ? *s.title_pt : s.title;
    out += '\n';
    out += s.instructions;
    out += '\n';
  }
  return out;
}

std::optional<std::string> meaningful_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*title);
  // " Untitled Meeting " yields none, while "Meeting 2" is kept.
  if (trimmed.empty() || ascii_iequals(trimmed, "meeting") || ascii_iequals(trimmed, "untitled meeting"))
    return std::nullopt;
  return std::string(trimmed);
}

}  // namespace orvane::summary
