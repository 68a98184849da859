// A recorder killed with SIGKILL in the middle of a meeting, against the private sound
// server: while it runs, a second instance's start-up leaves its recording alone; after
// the kill, the next start finishes the meeting from its files and transcribes both
// tracks (fake backend), and no WAV file is left.
//
// The recorder is this test program itself, run again with only the disabled child test.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "auth/session_store.h"
#include "capture/wav.h"
#include "commands/meeting.h"
#include "db/open.h"
#include "db/sqlite.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"
#include "transcribe/archive.h"
#include "transcribe/ogg_opus.h"
#include "transcribe/recording_recovery.h"
#include "transcribe/startup.h"

namespace orvane::transcribe {

using commands::RecorderDeps;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildDirVariable = "ORVANE_CRASH_TEST_DATA_DIR";
constexpr std::uintmax_t kSecond = 16000 * sizeof(float);

struct NoPage : ipc::Channel {
  void send(std::string) override {}
};

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The recorder: starts a meeting in the data folder its parent names, writes the
// meeting's identifier next to it and records until it is killed.
TEST(RecorderCrashChild, DISABLED_RecordsUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by RecorderCrashTest only";
  fakes::FakeShell shell;
  runtime::SystemClock clock;
  runtime::Runtime rt{{.task_threads = 3, .blocking_threads = 2}};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [dir] {
                 return std::expected<fs::path, std::string>(fs::path(dir));
               }};
  auto pool = db::open_database("sqlite:" + (fs::path(dir) / "orvane.db").string() + "?mode=rwc");
  ASSERT_TRUE(pool.has_value());
  app.pool.store(*pool);
  RecorderDeps deps = RecorderDeps::system();
  deps.start_model_download = nullptr;  // no network here
  auto id = start_meeting(app, deps, std::make_shared<NoPage>(), std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  {
    std::ofstream out(fs::path(dir) / "meeting_id.partial");
    out << *id;
  }
  fs::rename(fs::path(dir) / "meeting_id.partial", fs::path(dir) / "meeting_id");
  std::this_thread::sleep_for(300s);  // killed long before
}

class RecorderCrashTest : public test::PulseDaemonSuite<RecorderCrashTest> {};

TEST_F(RecorderCrashTest, AKilledRecordingIsFinishedAndTranscribedAtTheNextStart) {
  test::AuthFixture auth;
  const fs::path data = auth.dir / "data";
  fs::create_directories(data);
  const fs::path recordings = data / "recordings";

  // The recorder, a process of its own.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto pid = test::pulse_detail::spawn({self.string(), "--gtest_filter=RecorderCrashChild.DISABLED_RecordsUntilKilled",
                                        "--gtest_also_run_disabled_tests"},
                                       {{kChildDirVariable, data.string()}}, (auth.dir / "recorder.log").string());
  ASSERT_TRUE(pid.has_value()) << pid.error();
  test::ChildProcess recorder(*pid);
  const auto recorder_log = [&] {
    std::ifstream in(auth.dir / "recorder.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::string id;
  for (auto until = std::chrono::steady_clock::now() + 30s; id.empty() && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(data / "meeting_id");
    std::getline(in, id);
    if (id.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(id.empty()) << recorder_log();
  const fs::path mic_wav = recordings / (id + "_mic.wav");
  const fs::path sys_wav = recordings / (id + "_sys.wav");

  // This instance's handle on the same data folder, its backend the fake.
  fakes::FakeShell shell;
  runtime::SystemClock clock;
  runtime::Runtime rt{{.task_threads = 3, .blocking_threads = 2}};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [data] {
                 return std::expected<fs::path, std::string>(data);
               }};
  auto pool = db::open_database("sqlite:" + (data / "orvane.db").string() + "?mode=rwc");
  ASSERT_TRUE(pool.has_value());
  app.pool.store(*pool);
  app.session_file = auth.session;
  app.addresses = auth.addresses;
  ASSERT_TRUE(auth::save_session_file(auth.session, {"id-1", "rt-1", "uid-1"}).has_value());
  std::atomic<int> uploads{0};
  auth.server.on("POST", "/backend/v1/transcribe", [&](const fakes::RecordedRequest&) {
    const std::string n = std::to_string(++uploads);
    return fakes::FakeReply{200, R"({"segments":[{"start":0.0,"end":3.0,"text":"alpha)" + n + " bravo" + n +
                                     " charlie" + n + R"("}],"duration":3.0})"};
  });
  const auto status = [&] {
    auto lease = (*pool)->acquire();
    return db::query_one(**lease, "SELECT status FROM meetings WHERE id = ?", [](db::Statement& s) { return s.text(0); },
                         id)
        .value_or("?");
  };

  // Recording: more than 12 s of both tracks on disk.
  for (auto until = std::chrono::steady_clock::now() + 40s;
       (size_of(mic_wav) < capture::kWavHeaderBytes + 25 * kSecond / 2 ||
        size_of(sys_wav) < capture::kWavHeaderBytes + 25 * kSecond / 2) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(size_of(mic_wav), capture::kWavHeaderBytes + 25 * kSecond / 2) << recorder_log();
  ASSERT_GE(size_of(sys_wav), capture::kWavHeaderBytes + 25 * kSecond / 2) << recorder_log();

  // A second instance starting now leaves the running recording alone.
  recover_recordings(app, *pool);
  EXPECT_EQ(status(), "recording");
  EXPECT_TRUE(fs::exists(mic_wav));

  ASSERT_EQ(::kill(recorder.pid(), SIGKILL), 0);
  ASSERT_TRUE(recorder.wait(10s).has_value());

  // The next start: recordings first, then the jobs.
  transcribe::start_transcription_recovery(app, recover_recordings);
  const auto job_done = [&] {
    auto lease = (*pool)->acquire();
    return db::query_one(**lease, "SELECT COUNT(*) FROM transcription_jobs WHERE meeting_id = ? AND status = 'done'",
                         [](db::Statement& s) { return s.int64(0); }, id)
               .value_or(0) == 1;
  };
  for (auto until = std::chrono::steady_clock::now() + 90s; !job_done() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(job_done());
  rt.shutdown();

  EXPECT_EQ(status(), "done");
  EXPECT_FALSE(fs::exists(mic_wav));
  EXPECT_FALSE(fs::exists(sys_wav));
  auto lease = (*pool)->acquire();
  const auto duration = db::query_one(**lease, "SELECT duration_ms FROM meetings WHERE id = ?",
                                      [](db::Statement& s) { return s.int64(0); }, id);
  EXPECT_GE(duration.value_or(0), 12'000);
  for (const char* speaker : {"you", "them"}) {
    const auto rows = db::query_one(**lease, "SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = ? AND speaker = ?",
                                    [](db::Statement& s) { return s.int64(0); }, id, std::string(speaker));
    EXPECT_GT(rows.value_or(0), 0) << speaker;
  }
  // At least 11 s of each track reached the transcript's audio and its archive.
  for (const char* track : {"mic", "sys"}) {
    auto audio = transcribe::decode_archive(transcribe::archive_path(recordings, id, track));
    ASSERT_TRUE(audio.has_value()) << track << ": " << audio.error();
    EXPECT_GE(audio->size(), 11u * 16000) << track;
  }
}

}  // namespace
}  // namespace orvane::transcribe
