/*
 * Drives the functions that create, place, show and hide the recording pill and the detection
 * popup, and compares the ordered call log of a FakeShell with what is expected. State carries
 * over between calls in app.aux, for example whether a recording is active and whether the pill
 * was placed. A failure must be scripted with fail() before the call that should meet it. The
 * later tests start with only the main window and follow creation on demand and at start-up.
 */
#include "lib/aux_windows.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"

namespace orvane::lib {
using host::Monitor;

using host::ShellResult;
using host::WindowSpec;
using state::App;
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Dividing by the scale gives a logical size of 2880 / 1.5 = 1920 by 1800 / 1.5 = 1200, so an
// unscaled 1920-pixel monitor at the origin yields the same positions in the placement test.
constexpr Monitor kScaledAtOrigin{.x = 0, .y = 0, .width = 2880, .height = 1800, .scale = 1.5};
// Right of a 3840-pixel monitor and 300 pixels down: logical left 2560, right 4480, top 200.
constexpr Monitor kScaledOffset{.x = 3840, .y = 300, .width = 2880, .height = 1800, .scale = 1.5};

// The small windows already exist here, so a test sees a create call only if it builds a shell of
// its own.
class AuxWindowsTest : public ::testing::Test {
 protected:
  // The main window and both auxiliary windows exist; the monitor is kScaledAtOrigin.
  void SetUp() override {
    shell.add_window("main");
    shell.add_window("recording-pill");
    shell.add_window("meeting-detect");
    shell.set_monitor(kScaledAtOrigin);
  }

  // app is initialised from shell, rt and clock, so these must stay declared above it.
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
};

TEST(AuxWindowCreationTest, CreatesEachWindowOnceWithItsSettings) {
  fakes::FakeShell shell;
  runtime::Runtime rt({.task_threads = 1, .blocking_threads = 1});
  runtime::ManualClock clock;
  App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};

  // The scripted failure comes back as the result of the create function, and the failed window is
  // absent from created(), which lists the pill once although it was asked for twice.
  shell.fail("create", "meeting-detect", "no display");
  EXPECT_EQ(create_detect_popup_window(app), ShellResult(std::unexpected("no display")));
  ASSERT_TRUE(create_recording_pill_window(app));
  ASSERT_TRUE(create_recording_pill_window(app));  // exists: nothing to do

  auto created = shell.created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].label, "recording-pill");
  EXPECT_EQ(created[0].page, "pill.html?window=pill");
  EXPECT_EQ(created[0].title, "Orvane");
  EXPECT_EQ(created[0].width, 200);
  EXPECT_EQ(created[0].height, 64);
  EXPECT_TRUE(created[0].auxiliary);
  const WindowSpec popup = detect_popup_window_spec();
  EXPECT_EQ(popup.label, "meeting-detect");
  EXPECT_EQ(popup.page, "detect.html?window=detect");
  EXPECT_EQ(popup.title, "Orvane");
  EXPECT_EQ(popup.width, 360);
  EXPECT_EQ(popup.height, 64);
  EXPECT_TRUE(popup.auxiliary);
}

// show_recording_pill marks the recording active even when main's focus keeps the pill hidden.
// That mark is what lets later focus events show and hide the pill.
TEST_F(AuxWindowsTest, MainWindowFocusDrivesThePillOnlyWhileARecordingIsActive) {
  on_window_event(app, "main", WindowEvent::focus_lost);  // no recording: nothing
  EXPECT_EQ(shell.calls(), Calls{});

  shell.set_focused("main", true);
  ASSERT_TRUE(show_recording_pill(app));  // main has the focus: the pill stays hidden
  EXPECT_EQ(shell.calls(), Calls{"is_focused main"});

  on_window_event(app, "main", WindowEvent::focus_lost);
  on_window_event(app, "main", WindowEvent::focus_gained);
  on_window_event(app, "main", WindowEvent::focus_lost);  // still active: shown again
  // Events of other windows, and other events of main, are ignored.
  on_window_event(app, "recording-pill", WindowEvent::focus_lost);
  on_window_event(app, "Main", WindowEvent::focus_gained);
  on_window_event(app, "main", WindowEvent::other);
  // The log covers the whole test. The position call stands only before the first show, because
  // the pill then keeps its place. Had "Main" been taken for main, a second hide would stand at
  // the end.
  EXPECT_EQ(shell.calls(), (Calls{"is_focused main", "position recording-pill", "show recording-pill",
                                  "hide recording-pill", "show recording-pill"}));
  EXPECT_TRUE(app.aux.pill_recording_active);

  ASSERT_TRUE(hide_recording_pill(app));
  on_window_event(app, "main", WindowEvent::focus_lost);  // after pill_hide: stays hidden
  EXPECT_FALSE(shell.visible("recording-pill"));
}

TEST_F(AuxWindowsTest, FocusChangesWithoutAPillDoNothing) {
  fakes::FakeShell bare;
  bare.add_window("main");
  App app2{.shell = bare, .runtime = rt, .clock = clock, .app_data_dir = {}};
  // The flag is set by hand because show_recording_pill would try to create the missing pill. The
  // focus handler does not: it leaves no call in the log.
  app2.aux.pill_recording_active = true;
  on_main_window_focus_changed(app2, false);
  on_main_window_focus_changed(app2, true);
  EXPECT_EQ(bare.calls(), Calls{});
}

// A main window that is absent, or whose focus cannot be read, counts as unfocused, so the pill is
// shown. In the failing-query case main does have the focus, so only the failed query explains the
// show.
TEST_F(AuxWindowsTest, ShowingThePillUnlessMainReportsFocus) {
  struct Case {
    const char* name;
    bool main_exists, main_focused, query_fails;
    Calls calls;
  } cases[] = {
      {"main unfocused", true, false, false, {"is_focused main", "position recording-pill", "show recording-pill"}},
      {"focus query fails", true, true, true, {"is_focused main", "position recording-pill", "show recording-pill"}},
      {"no main window", false, false, false, {"position recording-pill", "show recording-pill"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeShell s;
    if (c.main_exists) s.add_window("main", c.main_focused);
    s.add_window("recording-pill");
    s.set_monitor(kScaledAtOrigin);
    if (c.query_fails) s.fail("is_focused", "main", "gone");
    App a{.shell = s, .runtime = rt, .clock = clock, .app_data_dir = {}};
    EXPECT_TRUE(show_recording_pill(a));
    EXPECT_EQ(s.calls(), c.calls);
    EXPECT_TRUE(s.visible("recording-pill"));
  }
}

TEST_F(AuxWindowsTest, FirstPlacementIsTopRightOfThePrimaryMonitorInLogicalPixels) {
  struct Case {
    Monitor monitor;
    double pill_x, pill_y, popup_x, popup_y;
  } cases[] = {
      {kScaledAtOrigin, 1708, 44, 1544, 40},
      {kScaledOffset, 4480 - 212, 244, 4480 - 376, 240},
      {{.x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1.0}, 1708, 44, 1544, 40},
  };
  for (const auto& c : cases) {
    fakes::FakeShell s;
    s.add_window("recording-pill");
    s.add_window("meeting-detect");
    s.set_monitor(c.monitor);
    App a{.shell = s, .runtime = rt, .clock = clock, .app_data_dir = {}};
    ASSERT_TRUE(place_and_show_pill(a));
    show_detect_popup(a, {.kind = "mic", .label = "Zoom", .title = std::nullopt});
    auto p = s.positions();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].label, "recording-pill");
    EXPECT_DOUBLE_EQ(p[0].x, c.pill_x);
    EXPECT_DOUBLE_EQ(p[0].y, c.pill_y);
    EXPECT_EQ(p[1].label, "meeting-detect");
    EXPECT_DOUBLE_EQ(p[1].x, c.popup_x);
    EXPECT_DOUBLE_EQ(p[1].y, c.popup_y);
  }
}

TEST_F(AuxWindowsTest, LaterShowsNeverMoveThePill) {
  ASSERT_TRUE(place_and_show_pill(app));
  // With another monitor a recomputed place would differ and be recorded. Both show functions
  // respect the same pill_positioned mark, so one position remains.
  shell.set_monitor(kScaledOffset);
  ASSERT_TRUE(place_and_show_pill(app));
  ASSERT_TRUE(show_recording_pill(app));
  EXPECT_EQ(shell.positions().size(), 1u);
}

// pill_positioned is set by the first attempt even when there is no monitor to compute a place
// from, so a monitor that appears later does not trigger a placement.
TEST_F(AuxWindowsTest, AFirstPlacementThatFindsNoMonitorStillCountsAsThePlacement) {
  shell.set_monitor(std::nullopt);
  ASSERT_TRUE(place_and_show_pill(app));
  shell.set_monitor(kScaledAtOrigin);
  ASSERT_TRUE(place_and_show_pill(app));
  EXPECT_TRUE(shell.positions().empty());
  EXPECT_TRUE(app.aux.pill_positioned);
}

TEST_F(AuxWindowsTest, PillOperationsReportMissingWindowsAndShellErrors) {
  fakes::FakeShell bare;
  bare.fail("create", "recording-pill", "no display");
  App a{.shell = bare, .runtime = rt, .clock = clock, .app_data_dir = {}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(place_and_show_pill(a), ShellResult(std::unexpected("recording pill window missing")));
  EXPECT_EQ(show_recording_pill(a), ShellResult(std::unexpected("recording pill window missing")));
  // The flag follows the request, not its outcome: it is set although the show failed, and hiding
  // clears it and succeeds although there is no window to hide.
  EXPECT_TRUE(a.aux.pill_recording_active);
  EXPECT_TRUE(hide_recording_pill(a));
  EXPECT_FALSE(a.aux.pill_recording_active);
  EXPECT_EQ(open_main_window(a), ShellResult(std::unexpected("main window missing")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[detect/pill] window creation failed: no display\n"
            "[detect/pill] window creation failed: no display\n");

  shell.fail("position", "recording-pill", "cannot move");  // ignored: the pill still shows
  ASSERT_TRUE(place_and_show_pill(app));
  EXPECT_TRUE(shell.visible("recording-pill"));
  // Unlike a failed position, a failed show or hide is returned to the caller, with the shell's
  // text unchanged.
  shell.fail("show", "recording-pill", "show failed");
  EXPECT_EQ(place_and_show_pill(app), ShellResult(std::unexpected("show failed")));
  shell.fail("hide", "recording-pill", "hide failed");
  EXPECT_EQ(hide_recording_pill(app), ShellResult(std::unexpected("hide failed")));
}

TEST_F(AuxWindowsTest, OpeningMainShowsRestoresFocusesAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(open_main_window(app));
  EXPECT_EQ(shell.calls(), (Calls{"show main", "unminimize main", "focus main"}));

  // The shell logs a call even when it fails, so the failing step ends each list and the steps
  // after it are absent.
  struct Case {
    const char* failing;
    Calls calls;
  } cases[] = {
      {"show", {"show main"}},
      {"unminimize", {"show main", "unminimize main"}},
      {"focus", {"show main", "unminimize main", "focus main"}},
  };
  for (const auto& c : cases) {
    fakes::FakeShell s;
    s.add_window("main");
    s.fail(c.failing, "main", std::string(c.failing) + " failed");
    App a{.shell = s, .runtime = rt, .clock = clock, .app_data_dir = {}};
    EXPECT_EQ(open_main_window(a), ShellResult(std::unexpected(std::string(c.failing) + " failed")));
    EXPECT_EQ(s.calls(), c.calls);
  }
}

TEST_F(AuxWindowsTest, DismissalSilencesThePopupForFiveMinutes) {
  const records::DetectPayload zoom{.kind = "mic", .label = "Zoom", .title = std::nullopt};
  // Dismissal sets a deadline five minutes ahead of the clock. A request before it is dropped, not
  // kept for later: the lists further down hold only the two requests made at the deadline.
  dismiss_detection(app);
  clock.advance(4min);
  show_detect_popup(app, zoom);
  EXPECT_EQ(shell.calls(), Calls{});
  EXPECT_TRUE(shell.events().empty());

  clock.advance(1min);  // exactly at the deadline: shown
  show_detect_popup(app, zoom);
  show_detect_popup(app, zoom);  // placed again on every call
  EXPECT_EQ(shell.calls(), (Calls{"position meeting-detect", "show meeting-detect", "position meeting-detect",
                                  "show meeting-detect"}));
  const fakes::FakeShell::Event sent{"meeting-detect", "detect-payload", R"({"kind":"mic","label":"Zoom","title":null})"};
  EXPECT_EQ(shell.events(), (std::vector<fakes::FakeShell::Event>{sent, sent}));
}

TEST_F(AuxWindowsTest, PopupFailuresAreIgnoredAndAMissingPopupIsLogged) {
  // Without a monitor the position step is skipped, and a failed show does not hold back the
  // payload event.
  shell.set_monitor(std::nullopt);
  shell.fail("show", "meeting-detect", "show failed");
  show_detect_popup(app, {.kind = "mic", .label = "Teams", .title = "Standup"});
  EXPECT_EQ(shell.calls(), Calls{"show meeting-detect"});
  EXPECT_EQ(shell.events().size(), 1u);

  fakes::FakeShell bare;
  bare.fail("create", "meeting-detect", "no display");
  App a{.shell = bare, .runtime = rt, .clock = clock, .app_data_dir = {}};
  ::testing::internal::CaptureStderr();
  show_detect_popup(a, {.kind = "mic", .label = "Teams", .title = std::nullopt});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[detect/popup] window creation failed: no display\n");
  EXPECT_TRUE(bare.events().empty());
  EXPECT_EQ(bare.calls(), Calls{"create meeting-detect"});
}

// Start-up makes the small windows only after the main page's first screen; one asked
// for before that is made at once.
// Only the main window exists.
class EarlyRequestTest : public AuxWindowsTest {
 protected:
  // Replaces the base SetUp without calling it, since that would add the two small windows and the
  // creation paths would not run.
  void SetUp() override {
    shell.add_window("main");
    shell.set_monitor(kScaledAtOrigin);
  }
};

TEST_F(EarlyRequestTest, ThePillAskedForBeforeStartUpMadeItIsMadeAndShownAtOnce) {
  ASSERT_TRUE(show_recording_pill(app));
  EXPECT_EQ(shell.calls(), (Calls{"is_focused main", "create recording-pill", "position recording-pill",
                                  "show recording-pill"}));
  EXPECT_EQ(shell.created().at(0).page, "pill.html?window=pill");
  EXPECT_TRUE(shell.visible("recording-pill"));
}

// Requests made before the page listens are held, not merged. When listening starts they are
// replayed in order, each with its own position, show and event, so the newest payload arrives
// last.
TEST_F(EarlyRequestTest, APopupMadeForADetectionShowsOnceItsPageListens) {
  show_detect_popup(app, {.kind = "mic", .label = "Zoom", .title = std::nullopt});
  show_detect_popup(app, {.kind = "mic", .label = "Teams", .title = std::nullopt});
  // Made once; nothing is sent or shown before its page can hear it.
  EXPECT_EQ(shell.calls(), Calls{"create meeting-detect"});
  EXPECT_TRUE(shell.events().empty());

  shell.start_listening("meeting-detect", "detect-payload");
  EXPECT_EQ(shell.calls(), (Calls{"create meeting-detect", "position meeting-detect", "show meeting-detect",
                                  "position meeting-detect", "show meeting-detect"}));
  EXPECT_EQ(shell.events(),
            (std::vector<fakes::FakeShell::Event>{
                {"meeting-detect", "detect-payload", R"({"kind":"mic","label":"Zoom","title":null})"},
                {"meeting-detect", "detect-payload", R"({"kind":"mic","label":"Teams","title":null})"}}));
  EXPECT_TRUE(shell.visible("meeting-detect"));
}

// Creation needs the main page's load to finish and then either its first screen or the end of the
// time limit. A first screen reported ahead of the load is remembered, so the load then completes
// the condition.
TEST_F(EarlyRequestTest, StartUpMakesThePopupThenThePillAfterTheFirstScreenOrTheTimeLimit) {
  enum class Trigger { drawn, time_limit, drawn_before_load };
  struct Case {
    const char* name;
    Trigger trigger;
  } cases[] = {
      {"first screen drawn", Trigger::drawn},
      {"time limit passed", Trigger::time_limit},
      {"first screen reported before the load", Trigger::drawn_before_load},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeShell s;
    s.add_window("main");
    App a{.shell = s, .runtime = rt, .clock = clock, .app_data_dir = {}};
    create_small_windows_after_first_screen(a);
    if (c.trigger == Trigger::drawn_before_load) s.finish_page_draw("main");
    // A result of 0 means nothing was queued: the early draw report alone must not start any
    // creation.
    EXPECT_EQ(s.run_posted(), 0);
    EXPECT_TRUE(s.created().empty());

    s.finish_page_load("main");
    EXPECT_EQ(s.draw_limits(), std::vector<std::chrono::milliseconds>{kSmallWindowsLimit});
    if (c.trigger != Trigger::drawn_before_load) {
      EXPECT_TRUE(s.created().empty());
      if (c.trigger == Trigger::drawn) s.finish_page_draw("main");
      if (c.trigger == Trigger::time_limit) s.expire_draw_limits();
    }
    s.run_posted();
    EXPECT_EQ(s.calls(), (Calls{"create meeting-detect", "create recording-pill"}));
  }
}

TEST_F(EarlyRequestTest, AWindowMadeEarlierIsNotMadeAgainAtStartUp) {
  ASSERT_TRUE(show_recording_pill(app));
  create_small_windows_after_first_screen(app);
  shell.finish_page_load("main");
  ::testing::internal::CaptureStderr();
  // Start-up skips the existing pill and makes only the popup. The empty stderr shows that the
  // skip is not reported as a failed creation.
  shell.finish_page_draw("main");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> made;
  for (const WindowSpec& w : shell.created()) made.push_back(w.label);
  EXPECT_EQ(made, (std::vector<std::string>{"recording-pill", "meeting-detect"}));
}

}  // namespace
}  // namespace orvane::lib
