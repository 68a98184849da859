// The call detector with scripted microphone holders and window titles, a hand-driven
// clock and a fake shell: each check is run by the test, so every case is exact.
#include "detect/call_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "lib/aux_windows.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "state/meeting_state.h"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Names = std::vector<std::string>;

constexpr std::int64_t kT0 = 1'700'000'000'000;

struct PageChannel : ipc::Channel {
  void send(std::string json_text) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(json_text));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

class CallDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { shell.add_window(std::string(lib::kDetectWindow)); }
  void TearDown() override { rt.shutdown(); }

  DetectorDeps deps() {
    return DetectorDeps{
        .list_holders = [this]() -> std::expected<std::vector<capture::MicSession>, std::string> {
          if (holders_fail) return std::unexpected(std::string("Connection refused"));
          std::vector<capture::MicSession> out;
          for (const auto& id : holders) out.push_back({100, id});
          return out;
        },
        .window_titles = [this] { return titles; },
        .start_auto_stop = [this](std::string id) { stops.push_back(std::move(id)); },
        .track_participants = [this](std::string id, std::int64_t t) {
          trackers.push_back(id + "@" + std::to_string(t));
        },
        .show_popup = [this](records::DetectPayload p) { lib::show_detect_popup(app, std::move(p)); },
    };
  }

  // One check, two seconds after the previous one.
  void tick() {
    clock.advance(kDetectorPeriod);
    detector.check();
  }
  // Checks until `ms` of detector time have passed since the test began.
  void tick_until(std::int64_t ms) {
    while (elapsed_ms() < ms) tick();
  }
  std::int64_t elapsed_ms() const { return clock.now_unix_ms() - kT0; }

  std::vector<std::string> popup_labels() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.label, std::string(lib::kDetectWindow));
      EXPECT_EQ(e.event, "detect-payload");
      auto v = json::parse_value(e.payload).value();
      EXPECT_EQ(v.at("kind"), "mic");
      EXPECT_TRUE(v.at("title").is_null());
      out.push_back(v.at("label").get<std::string>());
    }
    return out;
  }
  std::vector<std::string> call_ended() {
    std::vector<std::string> out;
    for (const auto& m : page->all()) {
      auto v = json::parse_value(m).value();
      if (v.at("type") == "CallEnded") out.push_back(v.at("data").at("app").dump());
    }
    return out;
  }

  void record(const std::string& id) {
    auto [tx, rx] = runtime::oneshot<std::monostate>();
    (void)rx;
    auto state = app.meeting_state.lock();
    ASSERT_TRUE(state);
    **state = state::Recording{state::ActiveMeeting{
        .mixer_stop = std::move(tx), .meeting_id = id, .on_capture = page, .started_at_ms = clock.now_unix_ms()}};
  }
  void set_paused(bool paused) {
    auto state = app.meeting_state.lock();
    auto& m = std::get<state::Recording>(**state).meeting;
    if (paused) {
      m.paused_at = clock.now_unix_ms();
    } else {
      m.paused_total_ms += clock.now_unix_ms() - *m.paused_at;
      m.paused_at.reset();
    }
  }
  void stop_recording() {
    auto state = app.meeting_state.lock();
    **state = state::Idle{};
  }

  Names holders;
  Names titles;
  bool holders_fail = false;
  std::vector<std::string> stops;
  std::vector<std::string> trackers;
  std::shared_ptr<PageChannel> page = std::make_shared<PageChannel>();
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock{kT0};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  CallDetector detector{app, deps(), clock};
};

TEST_F(CallDetectorTest, OnePopupPerBusyStretchOfARecognisedCall) {
  holders = {"us.zoom.xos"};
  tick();
  tick();
  EXPECT_THAT(popup_labels(), ElementsAre("Zoom"));
  EXPECT_TRUE(shell.visible(std::string(lib::kDetectWindow)));

  holders = {};  // released and taken again: a new stretch
  tick();
  holders = {"us.zoom.xos"};
  tick();
  EXPECT_THAT(popup_labels(), ElementsAre("Zoom", "Zoom"));

  holders = {"exe:arecord"};  // busy, but no call recognised: the stretch ends too
  tick();
  EXPECT_FALSE(detector.popup_shown());
  titles = {"Standup \u2013 abc-defg-hij - Chromium"};
  tick();
  tick();
  EXPECT_THAT(popup_labels(), ElementsAre("Zoom", "Zoom", "Google Meet"));
}

TEST_F(CallDetectorTest, ASnoozedPopupStaysSilentForTheWholeStretch) {
  lib::dismiss_detection(app);  // silent for five minutes
  holders = {"com.hnc.Discord"};
  tick();
  EXPECT_TRUE(detector.popup_shown());
  tick_until(400'000);  // the snooze runs out while the call goes on
  EXPECT_TRUE(popup_labels().empty());

  holders = {};
  tick();
  holders = {"com.hnc.Discord"};
  tick();
  EXPECT_THAT(popup_labels(), ElementsAre("Discord"));
}

TEST_F(CallDetectorTest, TheCallEndStopsTheRecordingAtTheFirstCheckFifteenSecondsAfterTheLastSighting) {
  holders = {"us.zoom.xos"};
  record("m1");
  tick();  // t = 2 s: the host holds the microphone
  tick();  // 4 s: last sighting
  holders = {};
  tick_until(18'000);  // 14 s without the host
  EXPECT_TRUE(stops.empty());
  tick();  // 20 s: 16 s after the last sighting, the first check at least 15 s after it
  EXPECT_THAT(stops, ElementsAre("m1"));
  EXPECT_THAT(call_ended(), ElementsAre("\"Zoom\""));
  tick_until(40'000);  // fired once
  EXPECT_THAT(stops, ElementsAre("m1"));
  // No popup for the call being recorded, and the participants tracker asked for at the
  // first check and every second one after it, with the recording time.
  EXPECT_TRUE(popup_labels().empty());
  ASSERT_GE(trackers.size(), 3u);
  EXPECT_THAT(std::vector(trackers.begin(), trackers.begin() + 3), ElementsAre("m1@2000", "m1@6000", "m1@10000"));
}

TEST_F(CallDetectorTest, AHostTakingTheMicrophoneBackInTimePreventsTheStop) {
  holders = {"com.microsoft.teams2"};
  record("m1");
  tick();
  holders = {};
  tick_until(14'000);
  holders = {"com.microsoft.teams2"};
  tick();
  holders = {};
  tick_until(30'000);
  EXPECT_TRUE(stops.empty());
  tick_until(32'000);
  EXPECT_THAT(stops, ElementsAre("m1"));
}

TEST_F(CallDetectorTest, BrowsersNeverEndARecordingAndChatAppsEndItWithoutAName) {
  holders = {"com.google.Chrome"};
  titles = {"Meet - Standup"};
  record("browser");
  tick();
  holders = {};
  tick_until(120'000);
  EXPECT_TRUE(stops.empty());
  stop_recording();
  tick();

  holders = {"com.tinyspeck.slackmacgap"};
  record("chat");
  tick();
  holders = {};
  tick_until(elapsed_ms() + 16'000);
  EXPECT_THAT(stops, ElementsAre("chat"));
  EXPECT_THAT(call_ended(), ElementsAre("null"));
}

// A meeting in the browser is recorded; a chat or meeting application takes the microphone
// beside it for a check or two (a voice note, a quick call) and lets it go. The recording
// goes on while the browser holds the microphone, and the browser's own end stops nothing.
TEST_F(CallDetectorTest, AnotherAppsShortUseOfTheMicrophoneNeverEndsABrowserCall) {
  struct Case {
    const char* app_id;
    int checks_held;
  };
  const Case cases[] = {{"org.telegram.desktop", 1}, {"org.telegram.desktop", 2}, {"com.microsoft.teams2", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app_id) + " for " + std::to_string(c.checks_held) + " checks");
    stops.clear();
    holders = {"org.mozilla.firefox"};
    record("browser");
    tick();
    testing::internal::CaptureStderr();
    holders = {"org.mozilla.firefox", c.app_id};
    for (int i = 0; i < c.checks_held; ++i) tick();
    holders = {"org.mozilla.firefox"};
    tick_until(elapsed_ms() + 120'000);
    holders = {};  // the browser's meeting ends
    tick_until(elapsed_ms() + 60'000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(stops.empty());
    EXPECT_TRUE(call_ended().empty());
    stop_recording();
    tick();
  }
}

TEST_F(CallDetectorTest, FailingHolderListsNeverStopARecordingAndLeaveThePopupStateAlone) {
  holders = {"us.zoom.xos"};
  record("m1");
  tick();
  testing::internal::CaptureStderr();
  holders_fail = true;
  tick_until(60'000);
  holders_fail = false;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[detect] per-process mic API unavailable; call-end detection disabled\n");
  EXPECT_TRUE(stops.empty());
  EXPECT_EQ(detector.tracker().hosts, Names{"us.zoom.xos"});

  tick();  // the host is still there
  holders = {};
  tick_until(elapsed_ms() + 14'000);
  EXPECT_TRUE(stops.empty());
  tick_until(elapsed_ms() + 2'000);
  EXPECT_THAT(stops, ElementsAre("m1"));

  // Without a recording a failure neither clears nor offers anything.
  stop_recording();
  holders = {};
  tick();
  holders = {"us.zoom.xos"};
  tick();
  EXPECT_THAT(popup_labels(), ElementsAre("Zoom"));
  holders_fail = true;
  testing::internal::CaptureStderr();
  tick();
  tick();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[detect] per-process mic API unavailable; call-end detection disabled\n");
  EXPECT_TRUE(detector.popup_shown());
  holders_fail = false;
  tick();
  EXPECT_THAT(popup_labels(), ElementsAre("Zoom"));
}

TEST_F(CallDetectorTest, NothingEndsWhilePausedAndTheCountRestartsAtTheResume) {
  holders = {"us.zoom.xos"};
  record("m1");
  tick();
  set_paused(true);
  holders = {};
  tick_until(60'000);
  EXPECT_TRUE(stops.empty());
  set_paused(false);
  const std::int64_t resumed = elapsed_ms();
  tick();  // first running check: the count starts here
  tick_until(resumed + 2'000 + 14'000);
  EXPECT_TRUE(stops.empty());
  tick();
  EXPECT_THAT(stops, ElementsAre("m1"));
  // The recording time leaves the pause out.
  EXPECT_EQ(trackers.front(), "m1@2000");
}

TEST_F(CallDetectorTest, ARecordingThatEndsClearsTheTrackerAtTheNextCheck) {
  holders = {"us.zoom.xos"};
  record("m1");
  tick();
  stop_recording();
  tick();
  EXPECT_TRUE(detector.tracker().hosts.empty());
  // The call that was just recorded goes on: no popup for it.
  EXPECT_TRUE(popup_labels().empty());
}

// One meeting stopped and the next started between two checks: the second recording
// keeps nothing of the first one's call.
TEST_F(CallDetectorTest, ABrowserCallRecordedRightAfterACallAppsCallNeverStopsByItself) {
  holders = {"us.zoom.xos"};
  record("m1");
  tick();
  tick();
  stop_recording();
  record("m2");
  holders = {"com.google.Chrome"};
  tick_until(120'000);
  EXPECT_TRUE(stops.empty());
  EXPECT_TRUE(detector.tracker().hosts.empty());
}

TEST_F(CallDetectorTest, ACallRecordedRightAfterAnEndedOneGetsItsOwnStop) {
  holders = {"us.zoom.xos"};
  record("m1");
  tick();
  holders = {};
  tick_until(20'000);
  ASSERT_THAT(stops, ElementsAre("m1"));
  // The automatic stop and the next start both come before the next check.
  stop_recording();
  record("m2");
  holders = {"com.hnc.Discord"};
  tick();
  const std::int64_t last_sighting = elapsed_ms();
  holders = {};
  tick_until(last_sighting + 14'000);
  EXPECT_THAT(stops, ElementsAre("m1"));
  tick_until(last_sighting + 16'000);
  EXPECT_THAT(stops, ElementsAre("m1", "m2"));
}

// The sound server goes away one second after a check that saw the call application and
// comes back `outage` later; the application's stream is listed again `host_back` after
// the server (never, when unset). Time without answers tells nothing of the call: the
// count starts at the first good read after the outage.
TEST_F(CallDetectorTest, TimeWithoutAnswersFromTheSoundServerCountsTowardNoCallEnd) {
  struct Case {
    std::int64_t outage_ms;
    std::optional<std::int64_t> host_back_ms;
    std::optional<std::int64_t> stop_at_ms;  // detector time of the stop, if any
  };
  const Case cases[] = {
      {20'000, 2'000, std::nullopt},
      {60'000, 4'000, std::nullopt},
      {10'000, 6'000, std::nullopt},
      // Never back: first good read at 24 s, stop at the first check 15 s after it.
      {20'000, std::nullopt, 40'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("outage " + std::to_string(c.outage_ms) + " ms");
    CallDetector fresh{app, deps(), clock};
    stops.clear();
    const std::int64_t begin = elapsed_ms();
    auto at = [&](std::int64_t t) { return elapsed_ms() - begin >= t; };
    holders = {"us.zoom.xos"};
    record("m1");
    std::optional<std::int64_t> stopped_at;
    const std::int64_t down = 2'000 + 1'000, up = down + c.outage_ms;
    testing::internal::CaptureStderr();
    while (!at(up + 40'000)) {
      clock.advance(kDetectorPeriod);
      holders_fail = at(down) && !at(up);
      const bool host = !at(down) || (c.host_back_ms && at(up + *c.host_back_ms));
      holders = host ? Names{"us.zoom.xos"} : Names{};
      fresh.check();
      if (!stopped_at && !stops.empty()) stopped_at = elapsed_ms() - begin;
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(stopped_at, c.stop_at_ms);
    holders_fail = false;
    stop_recording();
  }
}

TEST(CallDetectorLoopTest, ChecksEveryPeriodOfTheClockUntilStopped) {
  fakes::FakeShell shell;
  shell.add_window(std::string(lib::kDetectWindow));
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock{kT0};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  std::atomic<int> checks{0};
  DetectorDeps deps{.list_holders = [&]() -> std::expected<std::vector<capture::MicSession>, std::string> {
    ++checks;
    return std::vector<capture::MicSession>{{7, "us.zoom.xos"}};
  },
                    .show_popup = [&](records::DetectPayload p) { lib::show_detect_popup(app, std::move(p)); }};
  ASSERT_TRUE(rt.spawn_loop([&](std::stop_token stop) { run_call_detector(app, deps, clock, stop); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(checks, 0);  // the first check comes one period after the start
  clock.advance(1999ms);
  clock.advance(1ms);
  // The check's popup is its last step; wait for it in real time.
  for (int i = 0; i < 10'000 && shell.events().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(checks, 1);
  rt.shutdown();  // the loop ends on the runtime's stop
}

}  // namespace
}  // namespace orvane::detect
