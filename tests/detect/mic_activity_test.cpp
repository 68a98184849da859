/*
 * Checks by tables of inputs and expected results how a call gets its name, when it counts as
 * ended, and how microphone timelines and participant lists take in new data. The naming tests
 * make one independent call per row. The call-end tests instead feed one tracker through a
 * sequence of steps, each with its own time in milliseconds, so the order of steps matters and no
 * real clock is read. The timeline and participant tests change a copy of the stored list, then
 * compare both the returned "changed" flag and the list itself.
 */
#include "detect/mic_activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::detect {
namespace {

using Names = std::vector<std::string>;

TEST(MatchMeetingHostTest, NamesTheCallByHoldersAndTitles) {
  struct Case {
    Names holders;
    Names titles;
    // std::nullopt means that no call is recognised. A browser without a telling title is a
    // different result: it yields the browser's own name.
    std::optional<std::string> name;
  };
  const Case cases[] = {
      // Meeting applications: prefix match, table order over holder order.
      {{"com.microsoft.teams2"}, {}, "Microsoft Teams"},
      {{"us.zoom.xos", "com.microsoft.teams2"}, {}, "Zoom"},
      {{"com.microsoft.teams2", "us.zoom.xos"}, {}, "Zoom"},
      {{"com.cisco.webexmeetingsapp"}, {}, "Webex"},
      // A chat application wins over a meeting application, first chat app in list order.
      {{"com.tinyspeck.slackmacgap", "us.zoom.xos"}, {}, "Slack"},
      {{"us.zoom.xos", "org.telegram.desktop", "com.hnc.Discord"}, {}, "Telegram"},
      // Browsers: WhatsApp in a title, title patterns and meeting codes, else the browser.
      {{"com.google.Chrome"}, {"WhatsApp Web - Google Chrome"}, "WhatsApp"},
      {{"com.google.Chrome"}, {"Meet \u2013 abc-defg-hij"}, "Google Meet"},
      {{"com.google.Chrome"}, {"Standup \u2013 ABC-DEFG-HIJ"}, "Google Meet"},
      {{"com.google.Chrome"}, {"Inbox - Mail", "News"}, "Google Chrome"},
      {{"org.mozilla.firefox"}, {"meet.google.com/abc - Mozilla Firefox"}, "Google Meet"},
      {{"org.mozilla.firefox"}, {"Daily call | gather.town"}, "Gather"},
      {{"org.mozilla.firefox"}, {"around.co - Firefox"}, "Around"},
      // WhatsApp in a title counts only while a browser holds the microphone.
      {{"exe:arecord"}, {"WhatsApp Web"}, std::nullopt},
      // Titles count without any known holder, whichever window bears them.
      {{"exe:recorder"}, {"Zoom Meeting"}, "Zoom"},
      {{"exe:audacity"}, {"Team huddle agenda.txt - gedit"}, "Slack huddle"},
      {{"exe:obs"}, {"OBS 30.0 - Scenes", "Zoom Meeting"}, "Zoom"},
      {{"exe:recorder"}, {"Editor"}, std::nullopt},
      {{}, {"Team huddle"}, "Slack huddle"},
      // Row order within a title, title order across titles.
      {{"exe:x"}, {"Zoom Meeting video call"}, "Zoom"},
      {{"exe:x"}, {"Team huddle", "Zoom Meeting"}, "Slack huddle"},
      {{"exe:x"}, {"Editor", "Weekly voice call"}, "call"},
      // The dash patterns keep their trailing blank; the title is lower-cased fully.
      {{"exe:x"}, {"Meet - Standup"}, "Google Meet"},
      {{"exe:x"}, {"Meet -Standup"}, std::nullopt},
      {{"exe:x"}, {"\u00DCBER ZOOM MEETING"}, "Zoom"},
      {{"exe:x"}, {"JITSI"}, "Jitsi"},
      // App ids are case-sensitive.
      {{"COM.GOOGLE.CHROME"}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows have no label, so a failure prints both input lists to show which row it was.
    EXPECT_EQ(match_meeting_host(c.holders, c.titles), c.name)
        << ::testing::PrintToString(c.holders) << " " << ::testing::PrintToString(c.titles);
  }
}

TEST(MatchMeetingHostTest, MeetingCodesAreThreeFourThreeLetterTokens) {
  const std::pair<const char*, bool> cases[] = {
      {"abc-defg-hij", true},
      {"x abc-defg-hij y", true},
      {"meeting abc-defg-hij.", true},
      {"abc-defg-hij2", true},   // digits separate tokens
      {"\u00e9abc-defg-hij", true},  // so do non-ASCII letters
      {"abc-defg-hijk", false},
      {"abc-defg-hij-", false},
      {"-abc-defg-hij", false},
      {"abc--defg-hij", false},
      {"abcd-efg-hij", false},
      {"abc-defg", false},
      {"ABC-DEFG-HIJ", false},  // the caller lower-cases first
      {"", false},
  };
  for (const auto& [title, code] : cases) EXPECT_EQ(has_meet_code(title), code) << title;
}

TEST(CallEndTrackerTest, SequencesOnTheDetectorClock) {
  struct Step {
    Names holders;
    // Absolute time of the step, not the delay since the step before.
    std::int64_t at_ms;
    // `{}` is an empty optional: nothing is reported at this step. `CallEnd{}` is a report of an
    // end that has no name. The two must not be swapped in a row.
    std::optional<CallEnd> reported;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Names zoom{"us.zoom.xos"};
  const Names firefox{"org.mozilla.firefox"};
  // The count runs from the last step that still listed the host. In the second case Zoom is last
  // seen at 14'000, so 28'999 is silent and 29'000 reports. The browser cases turn on who holds
  // the microphone in between: with Chrome there at 17'000, past Zoom's 15'000, the end is dropped
  // for good, while with Firefox gone by 4'000, Zoom's last sighting at 4'000 leads to a report at
  // 19'000.
  const Case cases[] = {
      {"fires at 15000 ms after the last sighting, once",
       {{zoom, 0, {}}, {{}, 2'000, {}}, {{}, 14'999, {}}, {{}, 15'000, CallEnd{"Zoom"}}, {{}, 17'000, {}}}},
      {"a re-sighting starts the count again",
       {{zoom, 0, {}}, {{}, 2'000, {}}, {zoom, 14'000, {}}, {{}, 16'000, {}}, {{}, 28'999, {}},
        {{}, 29'000, CallEnd{"Zoom"}}}},
      {"a chat application ends the call without a name",
       {{{"com.hnc.Discord"}, 0, {}}, {{}, 15'000, CallEnd{}}}},
      {"the first host that is a meeting application names the end",
       {{{"com.hnc.Discord", "com.microsoft.teams2"}, 0, {}}, {{}, 15'000, CallEnd{"Microsoft Teams"}}}},
      {"browsers never become hosts", {{{"com.google.Chrome"}, 0, {}}, {{}, 15'000, {}}, {{}, 60'000, {}}}},
      {"exe: holders never become hosts", {{{"exe:zoom"}, 0, {}}, {{}, 30'000, {}}}},
      {"another holder keeps nothing alive",
       {{zoom, 0, {}}, {{"exe:arecord"}, 10'000, {}}, {{"exe:arecord"}, 15'000, CallEnd{"Zoom"}}}},
      {"a host first seen late starts its own count",
       {{{}, 0, {}}, {zoom, 20'000, {}}, {{}, 34'999, {}}, {{}, 35'000, CallEnd{"Zoom"}}}},
      // A browser call that goes on: the hosts that let go beside it were not the call,
      // and the browser's own release ends nothing.
      {"a chat app's short use beside a browser ends nothing",
       {{firefox, 0, {}}, {{"org.mozilla.firefox", "org.telegram.desktop"}, 2'000, {}},
        {{"org.mozilla.firefox", "org.telegram.desktop"}, 4'000, {}}, {firefox, 6'000, {}}, {firefox, 20'000, {}},
        {firefox, 22'000, {}}, {firefox, 60'000, {}}, {{}, 62'000, {}}, {{}, 120'000, {}}}},
      {"a meeting app's short use beside a browser ends nothing",
       {{firefox, 0, {}}, {{"com.microsoft.teams2", "org.mozilla.firefox"}, 2'000, {}}, {firefox, 4'000, {}},
        {firefox, 19'000, {}}, {firefox, 40'000, {}}, {{}, 42'000, {}}, {{}, 100'000, {}}}},
      {"a call app that let go while a browser held the microphone ends nothing",
       {{zoom, 0, {}}, {{}, 2'000, {}}, {{"com.google.Chrome"}, 10'000, {}}, {{"com.google.Chrome"}, 17'000, {}},
        {{}, 20'000, {}}, {{}, 60'000, {}}}},
      {"a browser gone before the call app's end holds nothing back",
       {{{"org.mozilla.firefox", "us.zoom.xos"}, 0, {}}, {zoom, 4'000, {}}, {{}, 6'000, {}}, {{}, 18'999, {}},
        {{}, 19'000, CallEnd{"Zoom"}}}},
      {"a call app that comes back beside the browser counts again once the browser is gone",
       {{{"org.mozilla.firefox", "org.telegram.desktop"}, 0, {}}, {firefox, 2'000, {}},
        {{"org.mozilla.firefox", "us.zoom.xos"}, 10'000, {}}, {zoom, 12'000, {}}, {{}, 14'000, {}},
        {{}, 26'999, {}}, {{}, 27'000, CallEnd{"Zoom"}}}},
  };
  for (const auto& c : cases) {
    // One new tracker per case, kept through all of its steps: hosts and times from earlier steps
    // decide what later ones report.
    CallEndTracker tracker;
    // A failed expectation does not stop the sequence, so one wrong step can make later ones fail
    // too. The earliest time printed for a case is the one to look at first.
    for (const auto& step : c.steps)
      EXPECT_EQ(update_call_end_tracker(tracker, step.holders, step.at_ms), step.reported)
          << c.what << " at " << step.at_ms;
  }
}

TEST(CallEndTrackerTest, ARestartAfterAPauseCountsFromTheResumeAndMayFireAgain) {
  CallEndTracker tracker;
  const Names zoom{"us.zoom.xos"};
  ASSERT_FALSE(update_call_end_tracker(tracker, zoom, 0));
  // The first end has to be reported here, or the second report below would not show that a
  // restart lets the tracker fire again.
  ASSERT_EQ(update_call_end_tracker(tracker, {}, 15'000), CallEnd{"Zoom"});

  tracker.restart(60'000);  // resumed: the hosts stay, the count starts here
  EXPECT_EQ(tracker.hosts, zoom);
  // 60'000 + 15'000 = 75'000, so one millisecond earlier is still silent. Counted from the old
  // sighting at 0, the end would have been due long before.
  EXPECT_FALSE(update_call_end_tracker(tracker, {}, 74'999));
  EXPECT_EQ(update_call_end_tracker(tracker, {}, 75'000), CallEnd{"Zoom"});

  tracker.clear();
  EXPECT_FALSE(update_call_end_tracker(tracker, {}, 200'000));
  // A tracker that has already fired is silent too, but it keeps its hosts, as the check after
  // restart() shows. The empty list is what proves the clearing.
  EXPECT_TRUE(tracker.hosts.empty());
}

// The elapsed time is 0 at the second call and -10'000 at the third. The difference has to stay
// signed: wrapped to an unsigned value it would be huge and pass the 15'000 limit at once.
TEST(CallEndTrackerTest, AClockThatStandsStillOrGoesBackNeverFires) {
  CallEndTracker tracker;
  ASSERT_FALSE(update_call_end_tracker(tracker, Names{"us.zoom.xos"}, 10'000));
  EXPECT_FALSE(update_call_end_tracker(tracker, {}, 10'000));
  EXPECT_FALSE(update_call_end_tracker(tracker, {}, 0));
}

TEST(TimelineTest, PushIfChangedComparesSortedDistinctNames) {
  using records::MicPoint;
  struct Case {
    const char* what;
    std::vector<MicPoint> timeline;
    // An absent list and an empty one are different values here, and going from one to the other
    // counts as a change.
    std::optional<Names> open;
    bool pushed;
    // Compared only when `pushed` is true; in the other rows the `{}` is a filler.
    std::optional<Names> stored;  // `open` of the appended point
  };
  const Case cases[] = {
      {"empty timeline takes its first point", {}, std::nullopt, true, std::nullopt},
      {"same names after sorting and de-duplication", {{0, Names{"a", "b"}}}, Names{"b", "a", "a"}, false, {}},
      {"absent after an empty list is a change", {{0, Names{}}}, std::nullopt, true, std::nullopt},
      {"absent after absent is none", {{0, std::nullopt}}, std::nullopt, false, {}},
      {"new names are stored sorted", {{0, Names{"a"}}}, Names{"c", "b", "c"}, true, Names{"b", "c"}},
      {"case matters", {{0, Names{"ann"}}}, Names{"Ann"}, true, Names{"Ann"}},
  };
  for (const auto& c : cases) {
    // The cases are const and push_if_changed appends in place, so each row works on a copy, and
    // the original size stays at hand for the check below.
    auto timeline = c.timeline;
    EXPECT_EQ(push_if_changed(timeline, 500, c.open), c.pushed) << c.what;
    // Must hold before back() is called: with a push expected, the size is at least 1. Being an
    // ASSERT, it also ends the test, and the remaining rows are not run.
    ASSERT_EQ(timeline.size(), c.timeline.size() + (c.pushed ? 1 : 0)) << c.what;
    if (c.pushed) EXPECT_EQ(timeline.back(), (MicPoint{500, c.stored})) << c.what;
  }
}

// The second member of a participant has three states: true for the user, false for someone else,
// `{}` for not known. Only the unknown state is ever filled in by these rows.
TEST(ParticipantsMergeTest, MergesByTrimmedNameAndSettlesWhoIsTheUser) {
  using records::Participant;
  using List = std::vector<Participant>;
  struct Case {
    const char* what;
    List stored;
    List incoming;
    // Reports any change to the stored list, not just new names: with Ann as the user and nothing
    // incoming, Bob still goes from unknown to false, and the result is true.
    bool changed;
    List after;
  };
  // The stored spelling wins: "dan" fills in the flag of "Dan" but leaves the name alone. A
  // skipped blank name has no effect even when marked as the user, so Cleo stays unknown beside
  // it. Trimming covers the no-break space U+00A0 and the ideographic space U+3000.
  const Case cases[] = {
      {"a known self is taken over by trimmed, case-blind name",
       {{"Ann", {}}}, {{" ann ", true}}, true, {{"Ann", true}}},
      {"the same merge again changes nothing", {{"Ann", true}}, {{" ann ", true}}, false, {{"Ann", true}}},
      {"once someone is the user, the unknown are others",
       {{"Ann", true}, {"Bob", {}}}, {}, true, {{"Ann", true}, {"Bob", false}}},
      {"a present self is never overwritten", {{"Ann", false}}, {{"ANN", true}}, false, {{"Ann", false}}},
      {"blank names are skipped, new names appended trimmed",
       {}, {{"  ", true}, {"\u00A0Cleo\u3000", {}}}, true, {{"Cleo", {}}}},
      {"names appended in this merge are found again",
       {}, {{"Dan", {}}, {"dan", false}}, true, {{"Dan", false}}},
      {"non-ASCII letters compare exactly", {{"\u00C9va", {}}}, {{"\u00E9va", {}}}, true,
       {{"\u00C9va", {}}, {"\u00E9va", {}}}},
  };
  for (const auto& c : cases) {
    auto stored = c.stored;
    EXPECT_EQ(merge_participants(stored, c.incoming), c.changed) << c.what;
    EXPECT_EQ(stored, c.after) << c.what;
  }
}

}  // namespace
}  // namespace orvane::detect
