/*
 * Checks the text functions that build a summary request: transcript labelling, the participants
 * line, the length cap, the template prompt and the title filter. Most tests run a table of cases
 * through one function and compare the whole returned string, so spacing and line breaks count as
 * part of the result. Nothing is shared between tests, and no database, network or clock is
 * involved.
 */
#include "summary/prompt.h"

#include <gtest/gtest.h>

namespace orvane::summary {
namespace {

using records::Participant;
using records::TemplateSection;
using records::TranscriptChunkListItem;

// Turns (speaker, text) pairs into chunk items whose times step by 1000, so three pairs get 1000,
// 2000 and 3000. The list is taken by value because its strings are moved out.
std::vector<TranscriptChunkListItem> chunks(std::vector<std::pair<std::string, std::string>> speaker_text) {
  std::vector<TranscriptChunkListItem> out;
  std::uint64_t t = 0;
  for (auto& [speaker, text] : speaker_text) out.push_back({std::move(text), t += 1000, std::move(speaker)});
  return out;
}

TEST(LabelTranscript, PlainAndLabelledForms) {
  // Without names the function picks the form itself: plain text, or labels once a speaker other
  // than the generic ones appears. With names the labelled form is used even for a single speaker.
  const std::optional<NamesPair> none;
  const std::optional<NamesPair> names = NamesPair{"Host", "Guest"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> chunks;
    std::optional<NamesPair> names;
    std::string expected;
  } cases[] = {
      {"generic speakers keep the stored texts", {{"you", " a "}, {"them", "b"}, {"", "c"}}, none, " a  b c"},
      {"no chunks", {}, none, ""},
      // Generic speakers alone stay plain without names, however they alternate.
      {"generic speakers in runs", {{"you", "a"}, {"you", "b"}, {"them", "c"}, {"you", "d"}}, none, "a b c d"},
      {"runs of one side", {{"you", "a"}, {"you", "b"}, {"them", "c"}, {"Bo", "d"}}, none, "You: a b\nThem: c\nBo: d"},
      {"names replace the labels", {{"you", "a"}, {"you", "b"}, {"them", "c"}, {"you", "d"}}, names,
       "Host: a b\nGuest: c\nHost: d"},
      {"unknown joins the other side", {{"them", "x"}, {"unknown", "y"}, {"them", "z"}}, names, "Guest: x y z"},
      {"a named speaker switches to labels", {{"you", "a"}, {"Speaker 2", "b"}}, none, "You: a\nSpeaker 2: b"},
      {"a capital You merges with you", {{"you", "a"}, {"You", "b"}}, none, "You: a b"},
      {"white space only leaves a trailing blank", {{"Bo", " a "}, {"Bo", "  "}}, none, "Bo: a "},
      {"texts are trimmed of Unicode white space", {{"you", "\xE3\x80\x80hi\xC2\xA0"}}, names, "Host: hi"},
  };
  // The table's pairs are copied into chunks(), so moving strings out there leaves the case
  // intact. The case's description is printed on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(label_transcript(chunks(c.chunks), c.names), c.expected) << c.what;
}

// Only an explicit true adds "(the user)"; an unset flag and false both give the bare name. An
// empty list gives an empty string, without the heading or the blank line.
TEST(ParticipantsLine, NamesTheUser) {
  EXPECT_EQ(participants_line({}), "");
  EXPECT_EQ(participants_line({{"Host", true}, {"Guest", std::nullopt}, {"Other", false}}),
            "Participants: Host (the user), Guest, Other\n\n");
}

TEST(CapTranscript, KeepsWholeCharactersAtTheCap) {
  // A text of exactly the cap's length is not cut and gets no warning: the limit is inclusive.
  const std::string exact(kTranscriptCap, 'a');
  EXPECT_EQ(cap_transcript(exact), exact);

  // 200,001 bytes whose last character (two bytes) starts at byte 199,999: it straddles
  // the cap and is left out whole.
  std::string straddling(kTranscriptCap - 1, 'a');
  straddling += "\xC3\xA9";
  ASSERT_EQ(straddling.size(), kTranscriptCap + 1);
  EXPECT_EQ(cap_transcript(straddling), std::string(kCapWarning) + std::string(kTranscriptCap - 1, 'a'));

  // A three-byte character ending exactly at the cap stays.
  std::string ending(kTranscriptCap - 3, 'b');
  // The cap minus 3 bytes plus this 3-byte character is exactly the cap. The four bytes of "tail"
  // then push the text over it, so the warning appears while the character survives.
  ending += "\xE2\x82\xAC";
  ending += "tail";
  EXPECT_EQ(cap_transcript(ending), std::string(kCapWarning) + ending.substr(0, kTranscriptCap));
}

TEST(TemplatePrompt, SectionsAndPortugueseTitles) {
  // The second section has no Portuguese title, so "Next" is expected under each locale in the
  // table, Portuguese ones included.
  const std::vector<TemplateSection> sections = {{"Top of mind", "Prioridades do momento", "What matters."},
                                                 {"Next", std::nullopt, "Steps."}};
  const std::string header = "\n\nGenerate the meeting summary using ONLY these sections, in this order:\n";
  struct Case {
    std::optional<std::string> locale;
    std::string first_title;
  } cases[] = {{"pt-BR", "Prioridades do momento"}, {"PT", "Prioridades do momento"}, {"pt_PT", "Prioridades do momento"},
               {"en", "Top of mind"}, {"p", "Top of mind"}, {"", "Top of mind"}, {std::nullopt, "Top of mind"}};
  // Case and the separator after "pt" do not matter, while "p", an empty locale and no locale fall
  // back to the first title.
  for (const auto& c : cases) {
    EXPECT_EQ(build_template_prompt("Ctx", sections, c.locale),
              "Ctx" + header + "\n## " + c.first_title + "\nWhat matters.\n\n## Next\nSteps.\n")
        << c.locale.value_or("none");
  }
  // With no sections the context comes back alone, without the header that would announce them.
  EXPECT_EQ(build_template_prompt("Only context", {}, "pt"), "Only context");
  // A Portuguese title that is present but empty is still used, giving "## " with nothing after
  // it; only an absent one falls back to "T".
  EXPECT_EQ(build_template_prompt("", {{"T", std::string(), "I"}}, "pt"), header + "\n## \nI\n");
}

// Titles are compared after trimming and without regard to case, and the trimmed form is what
// comes back. The match is on the whole title: "Meeting notes" stays, and so does "untitled
// meeting", because its two inner spaces are not collapsed.
TEST(MeaningfulTitle, GenericTitlesAreNone) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},        {"", std::nullopt},
      {"  Meeting  ", std::nullopt},       {"UNTITLED MEETING", std::nullopt},
      {"\tuntitled Meeting\n", std::nullopt}, {"Meeting notes", "Meeting notes"},
      {"untitled  meeting", "untitled  meeting"}, {"  Q3 plan ", "Q3 plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(meaningful_title(c.title), c.expected) << c.title.value_or("none");
}

}  // namespace
}  // namespace orvane::summary
