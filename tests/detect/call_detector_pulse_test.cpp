// The call detector against a private sound server: a copy of a recording client, named
// like a call application's executable, holds the virtual microphone. The detector offers
// the popup; a recording started then stops by itself once that program has let the
// microphone go for 15 seconds of the detector's clock, which the test moves by hand.
#include <chrono>
#include <charconv>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/meeting.h"
#include "db/open.h"
#include "db/pool.h"
#include "detect/call_detector.h"
#include "json/value.h"
#include "lib/aux_windows.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "platform/proc.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;
using json::Value;

struct Page : ipc::Channel {
  void send(std::string text) override {
    std::lock_guard lock(mutex);
    messages.push_back(json::parse_value(text).value());
  }
  std::optional<Value> first(std::string_view type) {
    std::lock_guard lock(mutex);
    for (const auto& m : messages)
      if (m.at("type") == type) return m;
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<Value> messages;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process of this system whose executable cannot be read (a kernel thread, as a rule):
// what a sandboxed program's own pid often names here.
std::optional<std::uint32_t> pid_with_unreadable_executable() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    if (platform::process_exists(pid) && !platform::process_image_path(pid)) return pid;
  }
  return std::nullopt;
}

class CallDetectorPulseTest : public test::PulseDaemonSuite<CallDetectorPulseTest> {
 protected:
  void TearDown() override { rt.shutdown(); }

  test::TestDir dir;
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 3, .blocking_threads = 2}};
  runtime::SystemClock wall;  // the recording's own clock: capture runs in real time
  runtime::ManualClock detector_clock;
  state::App app{.shell = shell, .runtime = rt, .clock = wall, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(dir.path() / "data");
               }};
};

TEST_F(CallDetectorPulseTest, ACallAppOnTheMicrophoneRaisesThePopupAndItsEndStopsTheRecording) {
  shell.add_window(std::string(lib::kDetectWindow));
  auto pool = db::open_database(dir.url());
  ASSERT_TRUE(pool.has_value());
  app.pool.store(*pool);
  auto recorder = commands::RecorderDeps::system();
  std::promise<std::string> handed_over;
  recorder.start_transcription = [&](state::App&, commands::StoppedRecording s) -> std::expected<void, std::string> {
    handed_over.set_value(s.meeting_id);
    return {};
  };
  recorder.start_model_download = nullptr;
  commands::register_meeting_commands(app.commands, recorder);

  auto reader = std::make_shared<capture::MicSessionReader>();
  std::vector<std::string> app_ids_seen;
  CallDetector detector(app,
                        DetectorDeps{
                            .list_holders =
                                [&] {
                                  auto r = reader->read();
                                  app_ids_seen.clear();
                                  if (r)
                                    for (const auto& s : *r) app_ids_seen.push_back(s.app_id);
                                  return r;
                                },
                            .window_titles = [] { return std::vector<std::string>{}; },
                            .start_auto_stop =
                                [&](std::string id) { commands::auto_stop_after_call_end(app, recorder, std::move(id)); },
                            .show_popup = [&](records::DetectPayload p) { lib::show_detect_popup(app, std::move(p)); },
                        },
                        detector_clock);
  auto check = [&] {
    detector_clock.advance(kDetectorPeriod);
    detector.check();
  };
  auto zoom_holds = [&] { return std::ranges::find(app_ids_seen, "us.zoom.xos") != app_ids_seen.end(); };

  // The "call application": a copy of pacat under Zoom's executable name, recording from
  // the virtual microphone.
  const auto zoom = dir / "zoom";
  std::filesystem::copy_file("/usr/bin/pacat", zoom);
  auto holder = test::pulse_detail::spawn({zoom.string(), "-r", "-d", daemon_->virtual_mic()}, daemon_->environment());
  ASSERT_TRUE(holder) << holder.error();
  test::ChildProcess holder_proc(*holder);

  // The popup comes at the first check that sees it (the server may need a moment to
  // list the new stream).
  ASSERT_TRUE(eventually([&] {
    check();
    return zoom_holds();
  }));
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload, R"({"kind":"mic","label":"Zoom","title":null})");
  EXPECT_TRUE(shell.visible(std::string(lib::kDetectWindow)));

  // The user accepts: a real recording from the same server. Its own microphone stream
  // is this process's and never counts as a holder.
  auto page = std::make_shared<Page>();
  std::promise<ipc::Reply> promise;
  auto answer = promise.get_future();
  lib::invoke_handler(app,
                      ipc::Call{"start_meeting", json::parse_value(R"({"onCapture":"__CHANNEL__:1"})").value(),
                                "main", [&](std::int64_t) -> ipc::ChannelPtr { return page; }},
                      [&](ipc::Reply r) { promise.set_value(std::move(r)); });
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto started = answer.get();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id = json::parse_value(*started).value().get<std::string>();

  check();
  ASSERT_TRUE(zoom_holds());
  EXPECT_EQ(detector.tracker().hosts, std::vector<std::string>{"us.zoom.xos"});

  // The call ends: the program lets the microphone go.
  holder_proc = test::ChildProcess();
  int checks_since = 0;
  ASSERT_TRUE(eventually([&] {
    check();
    return !zoom_holds();
  }));
  checks_since = 1;
  // 2 s per check: the first check at least 15 s after the last sighting is the 8th.
  while (!page->first("CallEnded") && checks_since < 20) {
    check();
    ++checks_since;
  }
  EXPECT_EQ(checks_since, 8);
  ASSERT_TRUE(page->first("CallEnded"));
  EXPECT_EQ(page->first("CallEnded")->at("data").at("app"), "Zoom");

  auto stopped = handed_over.get_future();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), id);
  ASSERT_TRUE(page->first("Stopped"));
  auto state = app.meeting_state.lock();
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<state::Idle>(**state));
}

// A sandboxed call application (Flatpak, Snap) announces its own namespace's pid and its
// executable; here that pid belongs to a process whose executable cannot be read. The
// holder is named by the announced executable: the popup names the call and the end of
// the call stops the recording.
TEST_F(CallDetectorPulseTest, ASandboxedCallAppIsNamedByTheExecutableItAnnounces) {
  shell.add_window(std::string(lib::kDetectWindow));
  const auto foreign_pid = pid_with_unreadable_executable();
  ASSERT_TRUE(foreign_pid) << "this system shows no process whose executable cannot be read";

  auto env = daemon_->environment();
  env.emplace_back("PULSE_PROP",
                   "application.process.id=" + std::to_string(*foreign_pid) + " application.process.binary=zoom");
  auto holder = test::pulse_detail::spawn({"parec", "-d", daemon_->virtual_mic()}, env);
  ASSERT_TRUE(holder) << holder.error();
  test::ChildProcess holder_proc(*holder);

  capture::MicSessionReader reader;
  std::vector<capture::MicSession> seen;
  std::vector<std::string> stops;
  CallDetector detector(app,
                        DetectorDeps{
                            .list_holders =
                                [&] {
                                  auto r = reader.read();
                                  seen = r.value_or(std::vector<capture::MicSession>{});
                                  return r;
                                },
                            .window_titles = [] { return std::vector<std::string>{}; },
                            .start_auto_stop = [&](std::string id) { stops.push_back(std::move(id)); },
                            .show_popup = [&](records::DetectPayload p) { lib::show_detect_popup(app, std::move(p)); },
                        },
                        detector_clock);
  auto check = [&] {
    detector_clock.advance(kDetectorPeriod);
    detector.check();
  };
  const std::vector<capture::MicSession> sandboxed_zoom{{0, "us.zoom.xos"}};
  ASSERT_TRUE(eventually([&] {
    check();
    return !seen.empty();
  }));
  EXPECT_EQ(seen, sandboxed_zoom);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload, R"({"kind":"mic","label":"Zoom","title":null})");

  {
    auto [tx, rx] = runtime::oneshot<std::monostate>();
    auto state = app.meeting_state.lock();
    ASSERT_TRUE(state);
    **state = state::Recording{
        state::ActiveMeeting{.mixer_stop = std::move(tx), .meeting_id = "m1", .started_at_ms = wall.now_unix_ms()}};
  }
  check();
  ASSERT_EQ(seen, sandboxed_zoom);
  EXPECT_EQ(detector.tracker().hosts, std::vector<std::string>{"us.zoom.xos"});

  holder_proc = test::ChildProcess();
  ASSERT_TRUE(eventually([&] {
    check();
    return seen.empty();
  }));
  int checks_since = 1;
  while (stops.empty() && checks_since < 20) {
    check();
    ++checks_since;
  }
  EXPECT_EQ(checks_since, 8);
  EXPECT_EQ(stops, std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace orvane::detect
