#include "capture/mic_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <pulse/stream.h>

#include "capture/mic.h"
#include "runtime/bounded.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

namespace pl = platform;

TEST(AppIdForExeTest, NamesKnownExecutablesAndFallsBackToTheFileName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/zoom/zoom", "us.zoom.xos"},
      {"/opt/zoom/ZOOM", "us.zoom.xos"},
      {"/usr/lib/firefox-esr/firefox-esr", "org.mozilla.firefox"},
      {"/usr/lib/chromium/chromium", "com.google.Chrome"},
      {"/opt/google/chrome/chrome", "com.google.Chrome"},
      {"/usr/bin/teams-for-linux", "com.microsoft.teams2"},
      {"/usr/bin/Discord", "com.hnc.Discord"},
      {"/usr/bin/telegram-desktop", "org.telegram.desktop"},
      {"slack", "com.tinyspeck.slackmacgap"},
      {"/usr/bin/Recorder", "exe:recorder"},
      {"/opt/zoom/zoom.bak", "exe:zoom.bak"},
      {"/usr/bin/zoomer", "exe:zoomer"},
      {"/usr/bin/", "exe:"},
      {"", "exe:"},
      {"/usr/bin/Ünïcode", "exe:Ünïcode"},  // only ASCII letters are lowered
  };
  for (const auto& [path, app_id] : cases) EXPECT_EQ(app_id_for_exe(path), app_id) << path;
}

pl::PulseDeviceInfo source(std::uint32_t index, std::optional<std::uint32_t> monitor_of) {
  pl::PulseDeviceInfo info;
  info.index = index;
  info.monitor_of = monitor_of;
  return info;
}

// A fake process table for the cross-check: pid -> executable path (empty: unreadable).
class SessionsFromServerTest : public ::testing::Test {
 protected:
  std::vector<MicSession> run(std::vector<pl::PulseStreamInfo> outputs) {
    const ProcessLookup lookup{
        [this](std::uint32_t pid) { return processes.contains(pid); },
        [this](std::uint32_t pid) -> std::optional<std::string> {
          auto it = processes.find(pid);
          if (it == processes.end() || it->second.empty()) return std::nullopt;
          return it->second;
        }};
    return mic_sessions_from(outputs, sources, clients, kOwnPid, lookup);
  }

  static constexpr std::uint32_t kOwnPid = 50;
  static constexpr std::uint32_t kMic = 1, kMonitor = 2;
  std::vector<pl::PulseDeviceInfo> sources{source(kMic, std::nullopt), source(kMonitor, 0)};
  std::vector<pl::PulseClientInfo> clients{{.index = 7, .pid = 300, .binary = "firefox-esr"}};
  std::map<std::uint32_t, std::string> processes{{100, "/opt/zoom/zoom"},
                                                 {200, "/usr/bin/slack"},
                                                 {300, "/usr/lib/firefox-esr/firefox-esr"},
                                                 {400, ""},
                                                 {kOwnPid, "/usr/bin/orvane"}};
};

pl::PulseStreamInfo output(std::uint32_t index, std::optional<std::uint32_t> client, std::uint32_t source,
                           std::optional<std::uint32_t> pid, std::string binary, bool corked = false,
                           bool peak_detect = false) {
  return {index, client, source, corked, pid, std::move(binary), peak_detect};
}

TEST_F(SessionsFromServerTest, ListsEachLiveHolderOnceInServerOrder) {
  const auto sessions = run({
      output(10, 1, kMic, 200, "slack"),
      output(11, 2, kMic, 100, "zoom"),
      output(12, 3, kMic, 200, "slack"),   // second stream of the same process
      output(13, 7, kMic, std::nullopt, ""),  // pid and binary from the client
      output(14, 4, kMic, 400, "hidden"),  // exe link unreadable: named by the announced binary
  });
  const std::vector<MicSession> expected{
      {200, "com.tinyspeck.slackmacgap"}, {100, "us.zoom.xos"}, {300, "org.mozilla.firefox"}, {0, "exe:hidden"}};
  EXPECT_EQ(sessions, expected);
}

// A sandboxed program's pid may be, here, a process whose executable cannot be read (a
// kernel thread, another user's program): the announced executable names the holder.
TEST_F(SessionsFromServerTest, NamesHoldersWhoseExecutableCannotBeReadByTheAnnouncedOne) {
  const std::pair<pl::PulseStreamInfo, MicSession> cases[] = {
      {output(10, 4, kMic, 400, "zoom"), {0, "us.zoom.xos"}},
      {output(10, 4, kMic, 400, "Discord"), {0, "com.hnc.Discord"}},
      {output(10, 4, kMic, 400, "hidden"), {0, "exe:hidden"}},
      {output(10, 4, kMic, 400, ""), {400, "exe:"}},
  };
  for (const auto& [stream, session] : cases)
    EXPECT_EQ(run({stream}), std::vector<MicSession>{session}) << stream.binary;
}

TEST_F(SessionsFromServerTest, LeavesOutStreamsThatAreNoMicrophoneHolders) {
  const std::pair<const char*, pl::PulseStreamInfo> cases[] = {
      {"no client (made by the server)", output(10, std::nullopt, kMic, 100, "zoom")},
      {"on a playback monitor", output(10, 1, kMonitor, 100, "zoom")},
      {"corked", output(10, 1, kMic, 100, "zoom", true)},
      {"a level meter (peak detect)", output(10, 1, kMic, 100, "zoom", false, true)},
      {"our own process", output(10, 1, kMic, kOwnPid, "orvane")},
      {"our own process, binary from the client", output(10, 1, kMic, kOwnPid, "")},
      {"pid 0", output(10, 1, kMic, 0, "zoom")},
      {"no pid at all", output(10, 1, kMic, std::nullopt, "zoom")},
      {"a pid we cannot see, no executable announced", output(10, 1, kMic, 999, "")},
  };
  for (const auto& [what, stream] : cases) EXPECT_TRUE(run({stream}).empty()) << what;
}

// A sandboxed program announces the pid of its own namespace: unknown here, held by
// another program, or even our own number. It is named by the executable it announces.
TEST_F(SessionsFromServerTest, NamesSandboxedProgramsByTheExecutableTheyAnnounce) {
  const auto sessions = run({
      output(10, 1, kMic, 999, "zoom"),           // unknown to /proc
      output(11, 1, kMic, 998, "zoom"),           // a second stream of it
      output(12, 2, kMic, 200, "Discord"),        // 200 is slack here
      output(13, 3, kMic, kOwnPid, "signal-desktop"),  // our number, not our program
      output(14, 4, kMic, 100, "zoom"),           // a zoom we can see is listed too
  });
  const std::vector<MicSession> expected{
      {0, "us.zoom.xos"}, {0, "com.hnc.Discord"}, {0, "org.whispersystems.signal-desktop"}, {100, "us.zoom.xos"}};
  EXPECT_EQ(sessions, expected);
}

pl::ProcessEntry proc(std::uint32_t pid, std::uint32_t ppid, std::string exe) { return {pid, ppid, std::move(exe)}; }

TEST(PickLoopbackTargetTest, TakesTheFirstCallAppAndClimbsThroughTheSameExecutable) {
  const std::vector<pl::ProcessEntry> table{
      proc(1, 0, "systemd"),      proc(10, 1, "bash"),        proc(20, 10, "chrome"),
      proc(21, 20, "chrome"),     proc(22, 21, "chrome"),     proc(30, 10, "zoom"),
      proc(31, 30, "zoom"),
  };
  struct Case {
    const char* what;
    std::vector<MicSession> sessions;
    std::optional<std::uint32_t> target;
  };
  const Case cases[] = {
      {"browser listed before zoom wins", {{5, "exe:arecord"}, {22, "com.google.Chrome"}, {31, "us.zoom.xos"}}, 20},
      {"zoom child climbs to its parent", {{31, "us.zoom.xos"}}, 30},
      {"chat app counts", {{21, "com.hnc.Discord"}}, 20},
      {"no call app holds the mic", {{5, "exe:arecord"}, {22, "exe:chrome"}}, std::nullopt},
      {"nothing holds the mic", {}, std::nullopt},
      {"holder missing from the table is its own target", {{77, "org.mozilla.firefox"}}, 77},
      {"a sandboxed first call app leaves the device loopback", {{0, "us.zoom.xos"}, {31, "us.zoom.xos"}}, std::nullopt},
      {"a sandboxed non-call holder is passed over", {{0, "exe:arecord"}, {31, "us.zoom.xos"}}, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_process_loopback_target(c.sessions, table), c.target) << c.what;
}

TEST(PickLoopbackTargetTest, ClimbsAtMostSixteenLevelsAndStopsAtSelfParents) {
  std::vector<pl::ProcessEntry> chain{proc(1, 0, "firefox")};
  for (std::uint32_t pid = 2; pid <= 20; ++pid) chain.push_back(proc(pid, pid - 1, "firefox"));
  const std::vector<MicSession> holder{{20, "org.mozilla.firefox"}};
  EXPECT_EQ(pick_process_loopback_target(holder, chain), 4u);

  const std::vector<pl::ProcessEntry> loop{proc(5, 5, "firefox")};
  EXPECT_EQ(pick_process_loopback_target(std::vector<MicSession>{{5, "org.mozilla.firefox"}}, loop), 5u);
}

TEST(ProcTest, ProcessTreeHoldsTheRootAndAllItsDescendants) {
  const std::vector<pl::ProcessEntry> table{proc(1, 0, "init"), proc(2, 1, "a"),  proc(3, 2, "b"),
                                            proc(4, 3, "c"),    proc(5, 1, "d"),  proc(6, 6, "self")};
  EXPECT_EQ(pl::process_tree(2, table), (std::unordered_set<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(pl::process_tree(6, table), (std::unordered_set<std::uint32_t>{6}));
  EXPECT_EQ(pl::process_tree(99, table), (std::unordered_set<std::uint32_t>{99}));
}

TEST(ProcTest, ParentFromStatSurvivesParenthesesAndSpacesInTheName) {
  EXPECT_EQ(pl::parent_from_stat("123 (bash) S 45 123 123 0 -1"), 45u);
  EXPECT_EQ(pl::parent_from_stat("123 (a) b (c) S 46 1 1"), 46u);
  EXPECT_EQ(pl::parent_from_stat("123 (no close S 46"), std::nullopt);
  EXPECT_EQ(pl::parent_from_stat("123 (x) S"), std::nullopt);
}

TEST(ProcTest, LiveTableKnowsThisProcessAndItsParent) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto table = pl::list_processes();
  const auto it = std::ranges::find(table, me, &pl::ProcessEntry::pid);
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(it->exe_name, std::filesystem::path(*pl::process_image_path(me)).filename().string());
  EXPECT_TRUE(pl::process_exists(me));
}

// A folder laid out as /proc. A process that exits between the open of its stat file and
// the read makes the read fail; a stat that is a folder fails the same way, at the read.
// Such a process is left out, and the rest of the table is still read.
TEST(ProcTest, AProcessWhoseFilesFailToReadIsLeftOutOfTheTable) {
  test::TestDir dir;
  const auto proc = dir.path() / "proc";
  auto add = [&](const std::string& pid, const std::string& stat, const std::string& comm) {
    std::filesystem::create_directories(proc / pid);
    std::ofstream(proc / pid / "stat") << stat;
    std::ofstream(proc / pid / "comm") << comm;
  };
  add("10", "10 (Shell) S 1 10 10 0 -1", "Shell\n");
  std::filesystem::create_directories(proc / "11" / "stat");  // exited between the open and the read
  add("12", "12 (zoom) S 10 10 10 0 -1", "zoom\n");
  std::filesystem::create_symlink("/opt/Zoom/ZoomWebviewHost (deleted)", proc / "12" / "exe");
  add("13", "13 (a) S 10 10 10 0 -1", "a\n");
  std::filesystem::remove(proc / "13" / "comm");
  std::filesystem::create_directories(proc / "13" / "comm");  // its short name fails to read
  add("self", "1 (x) S 0", "x\n");

  std::vector<pl::ProcessEntry> table;
  ASSERT_NO_THROW(table = pl::list_processes(proc));
  std::ranges::sort(table, {}, &pl::ProcessEntry::pid);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].pid, 10u);
  EXPECT_EQ(table[0].exe_name, "shell");
  EXPECT_EQ(table[1].pid, 12u);
  EXPECT_EQ(table[1].ppid, 10u);
  EXPECT_EQ(table[1].exe_name, "zoomwebviewhost");
  EXPECT_EQ(table[2].pid, 13u);
  EXPECT_EQ(table[2].exe_name, "");
}

// Against a private sound server: a renamed recorder counts as the call application, a
// recorder on a monitor and this process's own microphone stream do not.
class MicSessionsDaemonTest : public test::PulseDaemonSuite<MicSessionsDaemonTest> {};

TEST_F(MicSessionsDaemonTest, ListsTheRecordingProgramsAndPicksTheCallApp) {
  test::TestDir dir;
  const auto firefox = dir / "firefox";
  std::filesystem::copy_file("/usr/bin/pacat", firefox);
  auto holder = test::pulse_detail::spawn({firefox.string(), "-r", "-d", daemon_->virtual_mic()}, daemon_->environment());
  ASSERT_TRUE(holder) << holder.error();
  test::ChildProcess holder_proc(*holder);
  auto monitor = test::pulse_detail::spawn({"pacat", "-r", "-d", daemon_->default_sink() + ".monitor"},
                                           daemon_->environment());
  ASSERT_TRUE(monitor) << monitor.error();
  test::ChildProcess monitor_proc(*monitor);
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  auto own = build_mic_stream(tx);
  ASSERT_TRUE(own) << own.error();

  const std::vector<MicSession> expected{{static_cast<std::uint32_t>(*holder), "org.mozilla.firefox"}};
  std::vector<MicSession> sessions;
  for (int i = 0; i < 100 && sessions != expected; ++i) {
    sessions = list_mic_sessions();
    if (sessions != expected) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(sessions, expected);
  EXPECT_EQ(stored_mic_sessions(), expected);
  EXPECT_EQ(pick_process_loopback_target(), static_cast<std::uint32_t>(*holder));

  // A server that cannot be reached gives nothing (an error to the reader) and leaves the
  // stored list alone.
  const std::string server = daemon_->server();
  ::setenv("PULSE_SERVER", "unix:/nonexistent/orvane-native", 1);
  EXPECT_TRUE(list_mic_sessions().empty());
  MicSessionReader reader;
  EXPECT_FALSE(reader.read().has_value());
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_EQ(stored_mic_sessions(), expected);
  // The same reader connects again once the server can be reached.
  auto again = reader.read();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);

  // The holder stops: the next listing is empty and replaces the stored one.
  holder_proc = test::ChildProcess();
  for (int i = 0; i < 100 && !sessions.empty(); ++i) {
    sessions = list_mic_sessions();
    if (!sessions.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(stored_mic_sessions().empty());
  EXPECT_EQ(pick_process_loopback_target(), std::nullopt);
}

// A volume control meters the microphone through a peak-detect stream; the server's
// listing must let us tell it from a real recording.
TEST_F(MicSessionsDaemonTest, TheServerMarksLevelMeterStreamsAsPeakDetect) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto conn = pl::PulseConnection::connect("meter", deadline);
  ASSERT_TRUE(conn) << conn.error();
  auto open = [&](const char* name, pa_stream_flags_t flags, std::uint32_t rate) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_stream* stream = pa_stream_new((*conn)->context(), name, &spec, nullptr);
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(pa_stream_connect_record(stream, daemon_->virtual_mic().c_str(), nullptr, flags), 0);
    EXPECT_TRUE((*conn)->run_until([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline));
    EXPECT_EQ(pa_stream_get_state(stream), PA_STREAM_READY);
    return stream;
  };
  pa_stream* meter = open("Peak detect", static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE |
                                                                         PA_STREAM_ADJUST_LATENCY), 25);
  pa_stream* plain = open("record", PA_STREAM_NOFLAGS, 16000);
  auto outputs = (*conn)->source_outputs(deadline);
  ASSERT_TRUE(outputs) << outputs.error();
  auto find = [&](pa_stream* s) {
    const auto index = pa_stream_get_index(s);
    return std::ranges::find(*outputs, index, &pl::PulseStreamInfo::index);
  };
  ASSERT_NE(find(meter), outputs->end());
  ASSERT_NE(find(plain), outputs->end());
  EXPECT_TRUE(find(meter)->peak_detect);
  EXPECT_FALSE(find(plain)->peak_detect);
  for (pa_stream* s : {meter, plain}) {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
}

}  // namespace
}  // namespace orvane::capture
