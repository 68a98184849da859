// A recording end to end against a private PulseAudio server: speech played into the
// virtual microphone and into the default sink must come out, resampled, in the right
// WAV file; speech played while paused must not. Also the capture test program, which
// records through the same capture start and mixer.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "capture/wav.h"
#include "commands/auth.h"
#include "commands/meeting.h"
#include "commands/sync.h"
#include "db/open.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "summary/auto.h"
#include "support/fixture_files.h"
#include "support/transcription_wait.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"
#include "support/tiny_whisper_model.h"
#include "sync/drain.h"
#include "transcribe/archive.h"
#include "transcribe/ogg_opus.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using json::Value;

constexpr auto kLimit = 20s;

struct Page : ipc::Channel {
  void send(std::string text) override {
    std::lock_guard lock(mutex);
    messages.push_back(json::parse_value(text).value());
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.at("type") != "AudioLevel") out.push_back(m.at("type").get<std::string>());
    return out;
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

bool tools_present() {
  return test::PulseDaemon::available() && test::pulse_detail::on_path("paplay") &&
         test::pulse_detail::on_path("espeak-ng") && test::pulse_detail::on_path("sox");
}

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Plays `file` into `sink` and waits until it has been played.
void play(const test::PulseDaemon& daemon, const std::filesystem::path& file, const std::string& sink) {
  auto child = daemon.play(file, sink);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->wait(kLimit), std::optional<int>(0)) << "paplay " << file;
}

class PulseRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "pulseaudio, paplay, espeak-ng or sox missing";
    auto d = test::PulseDaemon::start();
    ASSERT_TRUE(d.has_value()) << d.error();
    daemon = std::move(*d);
    for (auto [file, text] : {std::pair{&mic_speech, "one two three, the microphone speaks now"},
                              std::pair{&sys_speech, "seven eight nine, this is the other side"},
                              std::pair{&paused_speech, "nobody may hear this sentence while paused"}}) {
      *file = dir / (std::string(text).substr(0, 3) + ".wav");
      auto r = test::speak_to_wav(text, *file);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }
  void TearDown() override {
    rt.shutdown();
    if (daemon) daemon->stop();
  }

  std::vector<float> speech_at_16k(const std::filesystem::path& file) {
    auto samples = test::read_mono(file, 16000);
    EXPECT_TRUE(samples.has_value());
    return samples.value_or(std::vector<float>{});
  }

  test::TestDir dir;
  std::unique_ptr<test::PulseDaemon> daemon;
  std::filesystem::path mic_speech, sys_speech, paused_speech;
  runtime::Runtime rt{{.task_threads = 3, .blocking_threads = 2}};
};

// The road of one meeting, with the model files served by the fake backend or missing
// there (the cloud transcribes, so no local model is needed).
struct RoadCase {
  const char* name;
  bool models_served;
};
// Named by its case, not by its bytes (which hold padding and a pointer).
void PrintTo(const RoadCase& c, std::ostream* out) { *out << c.name; }

class PulseRoadTest : public PulseRecordingTest, public ::testing::WithParamInterface<RoadCase> {};

INSTANTIATE_TEST_SUITE_P(Models, PulseRoadTest,
                         ::testing::Values(RoadCase{"served", true}, RoadCase{"missing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole road of one meeting: signed in, recorded from the private sound server,
// stopped, transcribed through the fake backend, archived, summarised and synchronised;
// every step answers success.
TEST_P(PulseRoadTest, SignInRecordStopTranscribeSummariseAndSyncEachSucceed) {
  fakes::FakeShell shell;
  runtime::SystemClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(dir.path() / "data");
               }};
  auto pool = db::open_database(dir.url());
  ASSERT_TRUE(pool.has_value());
  app.pool.store(*pool);
  fakes::FakeServer server;
  app.addresses = test::fake_addresses(server);
  std::filesystem::create_directories(dir.path() / "roaming");
  app.session_file = test::session_file_in(dir.path());
  server.reply("POST", fakes::kSignInPath,
               fakes::firebase_sign_in_reply(fakes::id_token_for(clock.now_unix_ms() / 1000 + 3600), "rt-1", "uid-1"));
  server.reply("POST", "/backend/v1/auth/bootstrap", {200, "{}"});
  if (GetParam().models_served) {
    server.reply("GET", "/models/ggml-silero-v5.1.2.bin",
                 {200, test::require_fixture("ggml-silero-v5.1.2.bin"), "application/octet-stream"});
    server.reply("GET", "/models/ggml-small.en-q5_1.bin",
                 {200, test::make_tiny_whisper_model().bytes, "application/octet-stream"});
  } else {
    server.reply("GET", "/models/ggml-silero-v5.1.2.bin", {404, "no such file"});
    server.reply("GET", "/models/ggml-small.en-q5_1.bin", {404, "no such file"});
  }
  std::atomic<int> uploads{0};
  server.on("POST", "/backend/v1/transcribe", [&](const fakes::RecordedRequest&) {
    // Words no other chunk uses, so no filter or echo test takes one for another.
    const std::string n = std::to_string(++uploads);
    return fakes::FakeReply{200, R"({"segments":[{"start":0.0,"end":3.0,"text":"alpha)" + n + " bravo" + n +
                                     " charlie" + n + R"("}],"duration":3.0})"};
  });
  server.reply("POST", "/backend/v1/summarize",
               {200, R"({"title":"Road test","summary_text":"Both sides spoke.","model_used":"gpt-x",)"
                     R"("action_items":[{"text":"Listen again","owner":"Ana"}]})"});
  register_meeting_commands(app.commands);
  register_auth_commands(app.commands);
  register_sync_commands(app.commands);
  summary::install_auto_summaries(app);
  auto page = std::make_shared<Page>();
  auto call = [&](const std::string& name, std::string_view args) {
    std::promise<ipc::Reply> promise;
    auto answer = promise.get_future();
    lib::invoke_handler(app, ipc::Call{name, json::parse_value(args).value(), "main",
                                       [&](std::int64_t) -> ipc::ChannelPtr { return page; }},
                        [&](ipc::Reply r) { promise.set_value(std::move(r)); });
    EXPECT_EQ(answer.wait_for(kLimit), std::future_status::ready) << name;
    return answer.get();
  };

  // The runtime's tasks use what this test owns: they end before it goes, also when an
  // assertion ends the test early.
  struct StopsTheRuntimeFirst {
    runtime::Runtime& rt;
    ~StopsTheRuntimeFirst() { rt.shutdown(); }
  } stops_first{rt};
  auto signed_in = call("sign_in_with_password", R"({"email":"road@example.com","password":"secret"})");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();

  auto started = call("start_meeting", R"({"onCapture":"__CHANNEL__:1"})");
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id = json::parse_value(*started).value().get<std::string>();
  const auto mic_wav = dir.path() / "data" / "recordings" / (id + "_mic.wav");
  const auto sys_wav = dir.path() / "data" / "recordings" / (id + "_sys.wav");

  // A new stream on an idle null sink may take a while to deliver: wait until both files
  // have grown by half a second of audio before anything is played.
  const auto grown = capture::kWavHeaderBytes + 16000 * 4 / 2;
  for (auto until = std::chrono::steady_clock::now() + kLimit;
       (size_of(mic_wav) < grown || size_of(sys_wav) < grown) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(size_of(mic_wav), grown);
  ASSERT_GE(size_of(sys_wav), grown);

  auto sys_player = daemon->play(sys_speech, daemon->default_sink());
  ASSERT_TRUE(sys_player.has_value());
  play(*daemon, mic_speech, daemon->mic_sink());
  ASSERT_EQ(sys_player->wait(kLimit), std::optional<int>(0));
  std::this_thread::sleep_for(300ms);

  ASSERT_EQ(call("pause_meeting", "{}"), ipc::Reply("null"));
  std::this_thread::sleep_for(300ms);
  auto paused_sys = daemon->play(paused_speech, daemon->default_sink());
  ASSERT_TRUE(paused_sys.has_value());
  play(*daemon, paused_speech, daemon->mic_sink());
  ASSERT_EQ(paused_sys->wait(kLimit), std::optional<int>(0));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(call("resume_meeting", "{}"), ipc::Reply("null"));
  std::this_thread::sleep_for(500ms);
  auto stopped = call("stop_meeting", "{}");
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, "null");

  // The stop's own events, then the job's, ending with the transcript.
  for (auto until = std::chrono::steady_clock::now() + test::kTranscriptionWait;
       !page->first("TranscriptReady") && !page->first("TranscriptError") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  const auto types = page->types();
  ASSERT_GE(types.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(types.begin(), types.begin() + 6),
              ElementsAre("ModelReady", "Started", "Paused", "Resumed", "Stopped", "TranscriptProcessing"));
  ASSERT_EQ(types.back(), "TranscriptReady") << page->first("TranscriptError").value_or(Value()).dump();
  EXPECT_FALSE(page->first("TranscriptError").has_value());
  // The archives are placed after the transcript: wait for the job's end.
  const auto job_running = [&] {
    auto lease = (*pool)->acquire();
    return db::query_one(**lease, "SELECT COUNT(*) FROM transcription_jobs WHERE status = 'processing'",
                         [](db::Statement& s) { return s.int64(0); })
               .value_or(1) != 0;
  };
  for (auto until = std::chrono::steady_clock::now() + test::kTranscriptionWait; job_running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(job_running());

  // The WAV files are gone; each track lives on in its archive.
  EXPECT_FALSE(std::filesystem::exists(mic_wav));
  EXPECT_FALSE(std::filesystem::exists(sys_wav));
  const auto recordings = dir.path() / "data" / "recordings";
  struct Track {
    std::vector<float> samples;
  };
  auto mic_audio = transcribe::decode_archive(transcribe::archive_path(recordings, id, "mic"));
  auto sys_audio = transcribe::decode_archive(transcribe::archive_path(recordings, id, "sys"));
  ASSERT_TRUE(mic_audio.has_value()) << mic_audio.error();
  ASSERT_TRUE(sys_audio.has_value()) << sys_audio.error();
  const Track mic_track{*std::move(mic_audio)}, sys_track{*std::move(sys_audio)};
  const auto* mic = &mic_track;
  const auto* sys = &sys_track;

  // Both tracks were transcribed and labelled.
  {
    auto lease = (*pool)->acquire();
    auto speakers = db::query_all(**lease, "SELECT DISTINCT speaker FROM transcript_chunks WHERE meeting_id = ? ORDER BY speaker",
                                  [](db::Statement& st) { return st.text(0); }, id);
    ASSERT_TRUE(speakers.has_value());
    EXPECT_THAT(*speakers, ElementsAre("them", "you"));
  }
  EXPECT_GE(uploads.load(), 2);

  const auto mic_ref = speech_at_16k(mic_speech);
  const auto sys_ref = speech_at_16k(sys_speech);
  const auto paused_ref = speech_at_16k(paused_speech);
  EXPECT_GT(test::peak_correlation(mic->samples, mic_ref), 0.6) << "the microphone's speech is in the mic track";
  EXPECT_GT(test::peak_correlation(sys->samples, sys_ref), 0.6) << "the played speech is in the sys track";
  EXPECT_LT(test::peak_correlation(mic->samples, sys_ref), 0.3) << "and not in the other track";
  EXPECT_LT(test::peak_correlation(sys->samples, mic_ref), 0.3);
  EXPECT_LT(test::peak_correlation(mic->samples, paused_ref), 0.3) << "nothing is written while paused";
  EXPECT_LT(test::peak_correlation(sys->samples, paused_ref), 0.3);

  // The row's duration is the running time less the pause; the files hold what was
  // captured while not paused, which started a moment after the row was written.
  const auto duration = page->first("Stopped")->at("data").at("durationMs").get<std::int64_t>();
  const auto sys_ms = static_cast<std::int64_t>(sys->samples.size() / 16);
  EXPECT_NEAR(static_cast<double>(sys_ms), static_cast<double>(duration), 1500.0);
  auto one = [&](std::string_view sql) {
    auto lease = (*pool)->acquire();
    return db::query_one(**lease, sql, [](db::Statement& s) { return s.text(0); }, id).value_or("<none>");
  };
  EXPECT_EQ(one("SELECT duration_ms FROM meetings WHERE id = ? AND status = 'done'"), std::to_string(duration));

  // With no command call the transcript is summarised, stored with its queue rows, and
  // every window hears of it.
  auto summary_ready = [&] {
    for (const auto& e : shell.events())
      if (e.event == "summary-event" && json::parse_value(e.payload).value().at("type") != "SummaryProgress")
        return std::optional<Value>(json::parse_value(e.payload).value());
    return std::optional<Value>();
  };
  for (auto until = std::chrono::steady_clock::now() + kLimit; !summary_ready() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(summary_ready().has_value());
  EXPECT_EQ(summary_ready()->at("type"), "SummaryReady") << summary_ready()->dump();
  EXPECT_EQ(one("SELECT title FROM meetings WHERE id = ?"), "Road test");
  EXPECT_EQ(one("SELECT summary_text FROM summaries WHERE meeting_id = ?"), "Both sides spoke.");
  EXPECT_EQ(one("SELECT owner FROM action_items WHERE meeting_id = ?"), "Ana");
  EXPECT_EQ(one("SELECT group_concat(table_name) FROM (SELECT DISTINCT table_name FROM sync_queue "
                "WHERE table_name IN ('summaries', 'action_items') AND row_id != 'x' AND ? IS NOT NULL "
                "ORDER BY table_name)"),
            "action_items,summaries");

  // The sync: the backend takes every queued change, and the queue empties without error.
  const std::string meeting_path = "/backend/v1/meetings/" + id;
  for (const std::string& path : {std::string("/backend/v1/meetings"), meeting_path + "/transcript",
                                   meeting_path + "/transcript/prune", meeting_path + "/summary",
                                   meeting_path + "/action-items"})
    server.reply("POST", path, {200, "{}"});
  sync::start_sync_drain(app);
  ASSERT_EQ(call("force_sync_now", "{}"), ipc::Reply("null"));
  auto status = [&] { return json::parse_value(call("get_sync_status", "{}").value_or("{}")).value(); };
  for (auto until = std::chrono::steady_clock::now() + kLimit;
       status().value("pending", -1) != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  const Value synced = status();
  EXPECT_EQ(synced.value("pending", -1), 0) << synced.dump();
  EXPECT_FALSE(synced.contains("lastError") && !synced.at("lastError").is_null()) << synced.dump();
  EXPECT_EQ(server.requests("POST", meeting_path + "/summary").size(), 1u);
  EXPECT_EQ(server.requests("POST", meeting_path + "/action-items").size(), 1u);
}

// Where the build put the capture test program (the build names it).
std::optional<std::filesystem::path> capture_test_program() {
#ifdef ORVANE_CAPTURE_TEST_BIN
  if (std::filesystem::exists(ORVANE_CAPTURE_TEST_BIN)) return std::filesystem::path(ORVANE_CAPTURE_TEST_BIN);
#endif
  return std::nullopt;
}

// Runs the program in `cwd` with `env`; its exit code (none on time-out) and its output.
std::pair<std::optional<int>, std::string> run_program(const std::filesystem::path& program,
                                                       const std::filesystem::path& cwd,
                                                       std::vector<std::pair<std::string, std::string>> env) {
  const auto log = cwd / "program.log";
  auto pid = test::pulse_detail::spawn(
      {"sh", "-c", "cd '" + cwd.string() + "' && exec '" + program.string() + "' ignored-argument"}, env,
      log.string());
  if (!pid) return {std::nullopt, pid.error()};
  test::ChildProcess child(*pid);
  auto code = child.wait(kLimit);
  std::ifstream in(log);
  return {code, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

TEST_F(PulseRecordingTest, CaptureTestProgramRecordsBothTracksIntoItsWorkingDirectory) {
  auto program = capture_test_program();
  ASSERT_TRUE(program.has_value()) << "orvane_capture_test not built";
  const auto work = dir / "work";
  std::filesystem::create_directories(work);
  std::ofstream(work / "test_output_mic.wav") << "an older file, replaced";

  auto env = daemon->environment();
  env.emplace_back("ORVANE_CAPTURE_TEST_SECONDS", "7");
  auto run = std::async(std::launch::async, [&] { return run_program(*program, work, env); });
  std::this_thread::sleep_for(2500ms);  // past the idle sink's first-data delay
  play(*daemon, mic_speech, daemon->mic_sink());
  auto [code, output] = run.get();
  ASSERT_EQ(code, std::optional<int>(0)) << output;
  EXPECT_THAT(output, ::testing::HasSubstr(
                          "[capture-test] Recording 7 seconds \u2192 mic:test_output_mic.wav sys:test_output_sys.wav\n"));
  EXPECT_THAT(output, ::testing::HasSubstr("[mixer] written: sys="));
  EXPECT_THAT(output, ::testing::ContainsRegex("\\[capture-test\\] .*test_output_mic\\.wav.*test_output_sys\\.wav"));

  auto mic = capture::read_wav(work / "test_output_mic.wav");
  auto sys = capture::read_wav(work / "test_output_sys.wav");
  ASSERT_TRUE(mic.has_value()) << mic.error();
  ASSERT_TRUE(sys.has_value()) << sys.error();
  EXPECT_EQ(mic->sample_rate, 16000u);
  EXPECT_EQ(sys->channels, 1u);
  // Capture runs from before the 7 s wait until the mixer's last pass; the system audio
  // keeps pace with the clock, the microphone of an idle null sink starts a little late.
  EXPECT_GE(sys->samples.size(), 6.5 * 16000);
  EXPECT_LT(sys->samples.size(), 9u * 16000);
  EXPECT_GE(mic->samples.size(), 4u * 16000);
  EXPECT_GT(test::peak_correlation(mic->samples, speech_at_16k(mic_speech)), 0.6);
}

TEST(CaptureTestProgramTest, WithoutASoundServerItStopsWithTheCaptureErrorQuoted) {
  auto program = capture_test_program();
  ASSERT_TRUE(program.has_value()) << "orvane_capture_test not built";
  test::TestDir dir;
  auto [code, output] = run_program(*program, dir.path(),
                                    {{"PULSE_SERVER", "unix:" + (dir / "no-server").string()},
                                     {"ORVANE_CAPTURE_TEST_SECONDS", "1"}});
  EXPECT_EQ(code, std::optional<int>(101)) << output;
  EXPECT_THAT(output, ::testing::ContainsRegex(
                          "Failed to start capture pipeline \u2014 ensure screen recording permission is granted: \".+\""));
  EXPECT_FALSE(std::filesystem::exists(dir / "test_output_mic.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "test_output_sys.wav"));
}

}  // namespace
}  // namespace orvane::commands
