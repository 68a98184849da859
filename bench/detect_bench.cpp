// The cost of one call-detector check against the bare sound-server query it is built on.
//
// A private PulseAudio server holds 10 recording programs on its virtual microphone and a
// private Xvfb shows 50 titled windows. Measured in the same run, over the same kept
// connections:
//   - reference: one listing of the server's recording streams (source outputs);
//   - check: one detector check without a recording (holders with their /proc checks,
//     the window titles, the matching), the most a check does.
// The report gives both per-call times, their ratio, and the check's CPU share of one core
// at the detector's 2-second period (target: below 0.5 %).
//
//   detect_bench [iterations]      (default 300)
#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "capture/mic_sessions.h"
#include "detect/call_detector.h"
#include "lib/aux_windows.h"
#include "lib/fake_shell.h"
#include "platform/pulse_connection.h"
#include "platform/window_titles.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/pulse_daemon.h"
#include "support/xvfb.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Cost {
  double wall_us = 0;
  double cpu_us = 0;
};

template <class F>
Cost measure(int iterations, F&& body) {
  for (int i = 0; i < 10; ++i) body();  // warm-up
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) body();
  const auto wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return {wall / iterations, (cpu_seconds() - cpu0) * 1e6 / iterations};
}

// Makes `count` mapped windows with titles, on a connection that stays open.
xcb_connection_t* make_windows(const std::string& display, int count) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  auto atom = [&](const char* name) {
    auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const std::uint32_t a = r->atom;
    std::free(r);
    return a;
  };
  const std::uint32_t net_wm_name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
  for (int i = 0; i < count; ++i) {
    const std::uint32_t w = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::string title = "Document " + std::to_string(i) + " \u2013 Editor with a fairly long title";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
    xcb_map_window(conn, w);
  }
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  return conn;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 300;
  if (argc > 2 || (argc == 2 && (iterations = std::atoi(argv[1])) <= 0)) {
    std::fprintf(stderr, "usage: detect_bench [iterations > 0]\n");
    return 2;
  }
  auto daemon = test::PulseDaemon::start();
  if (!daemon) {
    std::fprintf(stderr, "cannot start the sound server: %s\n", daemon.error().c_str());
    return 1;
  }
  auto x = test::Xvfb::start();
  if (!x) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  // The renamed recorders live in a folder of this run, removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-detect-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Ten recording programs, named like call applications and others.
  const char* names[] = {"zoom", "slack", "firefox-esr", "chromium", "discord", "arecord", "obs", "teams", "signal-desktop", "rec"};
  std::vector<test::ChildProcess> holders;
  for (const char* name : names) {
    const auto copy = dir / name;
    std::filesystem::copy_file("/usr/bin/pacat", copy);
    auto child = test::pulse_detail::spawn({copy.string(), "-r", "-d", (*daemon)->virtual_mic()}, (*daemon)->environment());
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().c_str());
      return 1;
    }
    holders.emplace_back(*child);
  }
  xcb_connection_t* windows = make_windows((*x)->display(), 50);

  auto conn = platform::PulseConnection::connect("bench", std::chrono::steady_clock::now() + 10s);
  if (!conn) return 1;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    auto outputs = (*conn)->source_outputs(std::chrono::steady_clock::now() + 2s);
    if (outputs && outputs->size() >= 10) break;
    std::this_thread::sleep_for(50ms);
  }

  fakes::FakeShell shell;
  shell.add_window(std::string(lib::kDetectWindow));
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  capture::MicSessionReader reader;
  auto titles = platform::WindowTitleReader::connect((*x)->display());
  if (!titles) return 1;
  std::size_t holder_count = 0, title_count = 0;
  detect::CallDetector detector(
      app,
      detect::DetectorDeps{
          .list_holders =
              [&] {
                auto r = reader.read();
                if (r) holder_count = r->size();
                return r;
              },
          .window_titles =
              [&] {
                auto t = (*titles)->titles().value_or(std::vector<std::string>{});
                title_count = t.size();
                return t;
              },
      },
      clock);

  const Cost bare = measure(iterations, [&] {
    auto outputs = (*conn)->source_outputs(std::chrono::steady_clock::now() + 2s);
    benchmark::DoNotOptimize(outputs);
  });
  const Cost check = measure(iterations, [&] { detector.check(); });

  const double period_us = std::chrono::duration<double, std::micro>(detect::kDetectorPeriod).count();
  std::printf("holders seen: %zu, titles read: %zu, iterations: %d\n", holder_count, title_count, iterations);
  std::printf("%-34s %12s %12s\n", "", "wall us/call", "cpu us/call");
  std::printf("%-34s %12.1f %12.1f\n", "bare source-output query", bare.wall_us, bare.cpu_us);
  std::printf("%-34s %12.1f %12.1f\n", "detector check", check.wall_us, check.cpu_us);
  std::printf("check / bare query: wall %.2fx, cpu %.2fx\n", check.wall_us / bare.wall_us, check.cpu_us / bare.cpu_us);
  std::printf("CPU share of one core at the %.0f s period: %.4f %% (target < 0.5 %%)\n", period_us / 1e6,
              100.0 * check.cpu_us / period_us);

  xcb_disconnect(windows);
  rt.shutdown();
  holders.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
