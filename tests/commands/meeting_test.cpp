// The recording commands through the dispatcher, with a capture side of our own: the
// pipeline's streams record when they are released, the mixer records what it was
// given and waits for its stop signal, and the clock moves only when a test says so.
#include "commands/meeting.h"
#include "commands/platform.h"

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <span>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/wav.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sync_queue.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "support/test_dir.h"
#include "transcribe/recording_recovery.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using json::Value;

// Limits waits on other threads in real time, not on the test clock. It is long so that a slow
// machine does not fail a test; a wait that succeeds returns as soon as its condition holds.
constexpr auto kLimit = 10s;
// The manual clock's first reading in Unix milliseconds. Expected timestamps are worked out from
// it: a meeting started at once and stopped 95 s later has started_at kT0 and ended_at kT0 +
// 95'000.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// A thread-safe list of lines.
class Log {
 public:
  // Wakes all waiters, because each one may be waiting with a different predicate and a single
  // wake-up could go to the wrong one.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a caller can go through it while other threads keep
  // adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until some line equals `line`.
  bool wait_for(const std::string& line) {
    return wait_until([&](const std::string& l) { return l == line; });
  }
  // Looks at all the lines kept so far, so a line added before the call counts too. Returns false
  // once kLimit has passed. The predicate runs with the mutex held and must not call back into
  // this log, which would deadlock.
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kLimit, [&] { return std::ranges::any_of(lines_, pred); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A page channel that keeps every message.
struct RecordingChannel : ipc::Channel {
  // Keeps the raw JSON text, so a test can compare a message exactly or parse it. The log's own
  // mutex makes this usable from whichever thread sends.
  void send(std::string json_text) override { messages.add(std::move(json_text)); }
  // The message types in order, levels left out (their number depends on timing).
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages.lines()) {
      auto type = json::parse_value(m).value().at("type").get<std::string>();
      if (type != "AudioLevel") out.push_back(type);
    }
    return out;
  }
  // Parses the kept messages afresh and returns the earliest of that type, or nullopt. Tests that
  // dereference the result directly rely on the message having been sent by then, for instance
  // because the command has already answered.
  std::optional<Value> first(std::string_view type) const {
    for (const auto& m : messages.lines()) {
      auto v = json::parse_value(m).value();
      if (v.at("type") == type) return v;
    }
    return std::nullopt;
  }
  Log messages;
};

// Writes a line when it is destroyed, which makes the moment and the order of release visible to
// the tests. It refers to the fixture's log, so the log has to outlive every stream.
struct FakeStream : capture::CaptureStream {
  FakeStream(std::string name, Log& log, std::optional<capture::CaptureErrorSender> errors = std::nullopt)
      : name(std::move(name)), log(log), errors(std::move(errors)) {}
  ~FakeStream() override { log.add("release " + name); }
  std::string name;
  Log& log;
  std::optional<capture::CaptureErrorSender> errors;  // held like the microphone's callbacks
};

// Gives each test its own folder, database and App on a manual clock, and drives the commands
// through the dispatcher. The flags among the members choose how the capture side behaves; the log
// and the two page channels show what happened.
class MeetingCommandsTest : public ::testing::Test {
 protected:
  // The pool is in place before the commands are registered. A fatal failure here makes gtest skip
  // the test body, so no test runs without a database.
  void SetUp() override {
    auto pool = db::open_database(dir.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    app.pool.store(*pool);
    register_meeting_commands(app.commands, deps());
  }
  // gtest calls this before it destroys the fixture, so the runtime is shut down while the members
  // its tasks refer to still exist.
  void TearDown() override { rt.shutdown(); }

  // The lambdas capture the fixture and read its flags when they are called, not when they are
  // made. A test can therefore change a flag after SetUp has registered the commands, and a second
  // deps() passed straight to stop_recording works on the same log and rings.
  RecorderDeps deps() {
    RecorderDeps d;
    d.start_capture = [this](capture::CaptureErrorSender errors)
        -> std::expected<capture::CapturePipeline, std::string> {
      // Holds a start in the middle of its work until the test opens the gate. A shared future
      // stays ready once set, so later starts in the same test pass straight through.
      if (capture_gate) capture_gate->wait();
      // Fails before any stream is made, so this case leaves no release lines in the log.
      if (capture_error) return std::unexpected(*capture_error);
      capture::CapturePipeline p;
      p.mic_stream = std::make_unique<FakeStream>("mic", log, std::move(errors));
      // The fixture shares ownership of the ring so that feed() can push into it from the test
      // thread. Each new start replaces both rings.
      p.mic_consumer = mic_ring = std::make_shared<runtime::SampleRing>(48'000);
      p.mic_sample_rate = 48'000;
      p.mic_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
      p.loopback = std::make_unique<FakeStream>("loopback", log);
      p.sys_consumer = sys_ring = std::make_shared<runtime::SampleRing>(44'100);
      p.sys_sample_rate = sys_rate;
      p.sck_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
      // The same atomic that advance() and the stall test write, so a test decides how fresh the
      // system audio looks.
      p.last_buffer_ms = last_buffer_ms;
      return p;
    };
    // The missing-folder flag is looked at first, then the small disk; with neither set, the real
    // files are created. In the first case just the microphone's path is moved, to
    // recordings/missing/<id>_mic.wav, whose parent does not exist.
    d.open_files = [this](const std::filesystem::path& mic, const std::filesystem::path& sys) {
      if (files_under_missing_folder)
        return capture::open_recording_files(mic.parent_path() / "missing" / mic.filename(), sys);
      if (disk_room) return small_disk_files(mic, sys, *disk_room, disk_error);
      return capture::open_recording_files(mic, sys);
    };
    d.run_mixer = [this](MixerJob job) {
      // The real mixer takes the whole job and reads the rings, writes the files and sends
      // reports. The branch below touches neither rings nor samples, which is enough for tests
      // about order and messages.
      if (real_mixer) {
        // On real time: the test clock would hold its idle sleeps until advanced.
        runtime::SystemClock real_time;
        capture::run_mixer(std::move(job.sys), std::move(job.mic), job.mic_rate, job.sys_rate, std::move(job.levels),
                           std::move(job.files), std::move(job.stop), std::move(job.paused), real_time,
                           std::move(job.reports));
        return;
      }
      // Records the paths and rates the mixer was given, so a test can check that the microphone
      // and system values were not swapped.
      log.add("mixer " + job.files.mic.path().string() + " " + job.files.sys.path().string() + " " +
              std::to_string(job.mic_rate) + " " + std::to_string(job.sys_rate));
      if (mixer_returns_at_once) return;
      // Blocks the mixer thread as a running recording would. If no stop arrives within kLimit of
      // real time, the line reads differently and the order checks on the log fail, instead of the
      // test hanging.
      auto stop = job.stop.recv_for(kLimit);
      log.add(stop ? "mixer stopped" : "mixer not stopped");
    };
    // Starts nothing and reports success. It records the meeting and the bare file names, so its
    // place in the log shows when the hand-over happened.
    d.start_transcription = [this](state::App&, StoppedRecording s) -> std::expected<void, std::string> {
      log.add("transcribe " + s.meeting_id + " " + s.mic_wav_path.filename().string() + " " +
              s.sys_wav_path.filename().string());
      return {};
    };
    return d;
  }

  // Both files on a disk with room for `room` bytes of each.
  // The system refuses with `no_room` what goes beyond.
  static std::expected<capture::RecordingFiles, std::string> small_disk_files(const std::filesystem::path& mic,
                                                                              const std::filesystem::path& sys,
                                                                              off_t room, int no_room) {
    // Stands in for pwrite and cuts a write short at the limit, as a filling disk may. With room
    // for 100 bytes, 40 bytes at offset 90 store 10 and return 10; the next write, at offset 100,
    // returns -1 with the chosen errno. Checking the offset first keeps room - at positive for the
    // cast. The limit applies to each file separately.
    const auto small_disk = [room, no_room](int fd, const void* data, std::size_t size, off_t at) -> ssize_t {
      if (at >= room) {
        errno = no_room;
        return -1;
      }
      return ::pwrite(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(room - at)), at);
    };
    auto m = capture::WavWriter::create(mic, small_disk);
    if (!m) return std::unexpected(m.error());
    auto s = capture::WavWriter::create(sys, small_disk);
    if (!s) return std::unexpected(s.error());
    return capture::RecordingFiles{std::move(*m), std::move(*s)};
  }

  // Puts `length` of a quiet tone into both capture rings as the streams would, in 20 ms
  // pieces, waiting for the mixer to make room.
  void feed(std::chrono::milliseconds length) {
    // 20 ms is a fiftieth of a second: 960 samples at 48'000 Hz for the microphone, and 44'100 /
    // 50 = 882 for the system audio.
    const std::vector<float> mic(960, 0.1f), sys(sys_rate / 50, 0.1f);
    for (auto fed = 0ms; fed < length; fed += 20ms) {
      // Pushes one piece to each ring in turn, so the two tracks never drift apart by more than a
      // piece.
      for (auto [ring, piece] : {std::pair{mic_ring.get(), &mic}, std::pair{sys_ring.get(), &sys}}) {
        std::span<const float> left(*piece);
        while (!left.empty()) {
          // push() returns how many samples it took, and the rest is tried again after a short
          // sleep. This needs real_mixer: the fake mixer never reads the rings, so the loop would
          // not end once one is full.
          left = left.subspan(ring->push(left));
          if (!left.empty()) std::this_thread::sleep_for(1ms);
        }
      }
    }
  }

  // Sends one command through the dispatcher and waits for its reply, which turns the asynchronous
  // answer into a plain return value. Arguments that do not parse are reported as a test failure,
  // and so is a command that does not answer within kLimit.
  ipc::Reply call(const std::string& name, std::string_view args_text) {
    auto args = json::parse_value(args_text);
    EXPECT_TRUE(args.has_value()) << args_text;
    // Shared with the callback, so a reply that comes after the wait below has given up still
    // finds a live promise.
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    // Channel 1 is page, 2 is other_page, and any other id has no channel. The members are read
    // when the id is resolved, so a test may put a new channel into page between starts.
    auto resolve = [this](std::int64_t id) -> ipc::ChannelPtr {
      return id == 1 ? page : id == 2 ? other_page : nullptr;
    };
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{name, args.value_or(Value()), "main", resolve},
                                    [promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    if (answer.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return std::unexpected("no answer");
    }
    return answer.get();
  }
  // Builds the argument text for the chosen page; start(2) sends {"onCapture":"__CHANNEL__:2"}.
  ipc::Reply start(int channel = 1) {
    return call("start_meeting", R"({"onCapture":"__CHANNEL__:)" + std::to_string(channel) + "\"}");
  }

  // Moves time on like a live capture: the system-audio stamp stays fresh.
  void advance(std::chrono::milliseconds by) {
    // Steps of at most a second let the monitoring tasks see time pass gradually: 2500 ms becomes
    // 1000, 1000 and 500.
    for (auto left = by; left > 0ms; left -= std::min(left, 1000ms)) {
      const auto step = std::min(left, std::chrono::milliseconds(1000));
      // The stamp is set to the time the clock is about to show, and before the clock moves. A
      // check woken by the step then finds no gap; in the other order it could see a stale stamp.
      last_buffer_ms->store(clock.now_unix_ms() + step.count());
      clock.advance(step);
    }
  }

  // A failed start removes its row in the background.
  void wait_until_no_meetings() {
  // Polls in real time, as the manual clock does not drive the removal. It also returns when the
  // time is up, so callers check the count again afterwards.
  for (auto until = std::chrono::steady_clock::now() + kLimit;
       count("SELECT COUNT(*) FROM meetings") != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  }
  std::shared_ptr<db::Pool> pool() { return app.pool.load(); }
  // Answers -1 when the query fails, which no expected count equals.
  std::int64_t count(std::string_view sql) {
    auto lease = pool()->acquire();
    return db::query_one(**lease, sql, [](db::Statement& s) { return s.int64(0); }).value_or(-1);
  }
  // Returns the rows in the order they were queued. Reading ends at the last row or at the first
  // error, so a failed query shows up as too few rows.
  std::vector<db::SyncQueueRow> queue() {
    auto lease = pool()->acquire();
    auto st = (*lease)->prepare("SELECT * FROM sync_queue ORDER BY id");
    std::vector<db::SyncQueueRow> rows;
    while (st && st->step().value_or(false)) rows.push_back(db::read_sync_queue_row(*st).value());
    return rows;
  }
  // Also false when the lock is refused because the state is poisoned. The guard is released on
  // return, so commands can run straight after.
  bool idle() {
    auto s = app.meeting_state.lock();
    return s && std::holds_alternative<state::Idle>(**s);
  }

  // What the fakes use is declared first, so it outlives a recording left running, which
  // the App tears down when it goes.
  Log log;
  std::shared_ptr<RecordingChannel> page = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingChannel> other_page = std::make_shared<RecordingChannel>();
  // Time of the last system-audio buffer in Unix milliseconds, to be compared with the manual
  // clock.
  std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // While set, each start fails in capture with this text; reset it to let starts succeed again.
  std::optional<std::string> capture_error;
  std::optional<std::shared_future<void>> capture_gate;
  bool mixer_returns_at_once = false;
  bool files_under_missing_folder = false;
  bool real_mixer = false;
  std::optional<off_t> disk_room;  // the recording files' disk, when it is small
  int disk_error = ENOSPC;         // what it answers once full
  std::shared_ptr<runtime::SampleRing> mic_ring, sys_ring;
  std::uint32_t sys_rate = 44'100;
  test::TestDir dir;
  fakes::FakeShell shell;
  // Three task threads is a number the automatic-stop test depends on: it spawns exactly three
  // blocking tasks to occupy them all. Change both together.
  runtime::Runtime rt{{.task_threads = 3, .blocking_threads = 1}};
  runtime::ManualClock clock{kT0};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(dir.path());
               }};
};

TEST_F(MeetingCommandsTest, StartPauseResumeStopReportsInOrderAndStoresTheDurationLessPausedTime) {
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id = json::parse_value(*started).value().get<std::string>();
  EXPECT_EQ(page->first("Started")->at("data").at("meetingId"), id);
  EXPECT_EQ(page->first("ModelReady")->at("data").at("modelName"), "ggml-small.en-q5_1.bin");

  const auto rec = dir.path() / "recordings";
  // The mixer's line is waited for because the mixer runs on its own thread and may write it after
  // the start has already answered.
  EXPECT_TRUE(log.wait_for("mixer " + (rec / (id + "_mic.wav")).string() + " " +
                           (rec / (id + "_sys.wav")).string() + " 48000 44100"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'recording' AND started_at = " +
                  std::to_string(kT0)),
            1);
  auto inserted = queue();
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].op, "insert");
  EXPECT_EQ(inserted[0].row_id, id);

  // 95 s of wall time, 25 s of it paused; the last pause is still open at the stop.
  advance(60s);
  EXPECT_EQ(call("pause_meeting", "{}"), ipc::Reply("null"));
  EXPECT_TRUE(is_meeting_paused(app));
  advance(20s);
  EXPECT_EQ(call("resume_meeting", "{}"), ipc::Reply("null"));
  EXPECT_FALSE(is_meeting_paused(app));
  advance(10s);
  EXPECT_EQ(call("pause_meeting", "{}"), ipc::Reply("null"));
  advance(5s);
  // Recorded time is 95 s - 20 s for the closed pause - 5 s for the open one = 70 s. The stop has
  // to count the open pause itself, as no resume comes to close it.
  EXPECT_EQ(call("stop_meeting", "{}"), ipc::Reply("null"));

  EXPECT_THAT(page->types(), ElementsAre("ModelReady", "Started", "Paused", "Resumed", "Paused", "Stopped",
                                         "TranscriptProcessing"));
  const Value stopped = *page->first("Stopped");
  EXPECT_EQ(stopped.at("data").at("durationMs"), 70'000);
  EXPECT_EQ(stopped.at("data").at("meetingId"), id);

  // Capture is released (loopback first) before the mixer is stopped and joined, and the
  // hand-over to transcription comes last.
  auto lines = log.lines();
  // Drops the mixer's opening line, checked above, whose place in the log depends on thread
  // timing. The slash sets it apart from "mixer stopped", which must stay.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("mixer /"); });
  EXPECT_THAT(lines, ElementsAre("release loopback", "release mic", "mixer stopped",
                                 "transcribe " + id + " " + id + "_mic.wav " + id + "_sys.wav"));

  // The end time is wall time, 95 s after the start, and includes the pauses; only the duration
  // leaves them out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'done' AND duration_ms = 70000 AND ended_at = " +
                  std::to_string(kT0 + 95'000)),
            1);
  // The insert keeps its place in the queue and the stop adds one update behind it, so the
  // receiving side sees the meeting created before it is finished.
  auto rows = queue();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].op, "update");
  auto payload = json::parse_value(rows[1].payload_json).value();
  EXPECT_EQ(payload.at("status"), "done");
  EXPECT_EQ(payload.at("duration_ms"), 70'000);
  EXPECT_TRUE(idle());
  EXPECT_EQ(call("stop_meeting", "{}"), ipc::Reply(std::unexpected("No meeting in progress")));
}

TEST_F(MeetingCommandsTest, ASecondStartIsRefusedWhileAMeetingRecordsOrAStartIsUnderWay) {
  // A start held inside capture: the state still reads Idle, the flag keeps others out.
  std::promise<void> open_gate;
  capture_gate = open_gate.get_future().share();
  auto first = std::async(std::launch::async, [&] { return start(1); });
  // ModelReady goes out before capture starts, so its arrival shows that the first start is under
  // way and will be held at the gate.
  ASSERT_TRUE(page->messages.wait_for(R"({"type":"ModelReady","data":{"modelName":"ggml-small.en-q5_1.bin"}})"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(start(2), ipc::Reply(std::unexpected("Meeting already in progress")));
  // A start that has not finished is not yet a meeting, so a stop sent now finds nothing to stop
  // and does not cancel it.
  EXPECT_EQ(call("stop_meeting", "{}"), ipc::Reply(std::unexpected("No meeting in progress")));
  open_gate.set_value();
  ASSERT_TRUE(first.get().has_value());

  // While it records: refused before anything is written or sent.
  EXPECT_EQ(start(2), ipc::Reply(std::unexpected("Meeting already in progress")));
  EXPECT_TRUE(other_page->messages.lines().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);

  // The flag is free again once the first start has answered.
  ASSERT_EQ(call("stop_meeting", "{}"), ipc::Reply("null"));
  // Reaching the state Recording again takes both a cleared flag and a state that the stop has set
  // back to Idle.
  EXPECT_TRUE(start(2).has_value());
}

TEST_F(MeetingCommandsTest, WithoutAMeetingStopPauseAndResumeAnswerNoMeetingInProgress) {
  for (const char* command : {"stop_meeting", "pause_meeting", "resume_meeting"})
    EXPECT_EQ(call(command, "{}"), ipc::Reply(std::unexpected("No meeting in progress"))) << command;
  EXPECT_FALSE(is_meeting_paused(app));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MeetingCommandsTest, FolderArgumentIsStoredUnchangedAndANumberIsRefused) {
  EXPECT_EQ(call("start_meeting", R"({"onCapture":"__CHANNEL__:1","folderId":7})"),
            ipc::Reply(std::unexpected(
                "invalid args `folderId` for command `start_meeting`: invalid type: integer, expected a string")));
  // The arguments are checked before the command does any work, so the page hears nothing, not
  // even ModelReady.
  EXPECT_TRUE(page->messages.lines().empty());
  ASSERT_TRUE(call("start_meeting", R"({"onCapture":"__CHANNEL__:1","folderId":"f-1"})").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE folder_id = 'f-1'"), 1);
  auto payload = json::parse_value(queue().at(0).payload_json).value();
  EXPECT_EQ(payload.at("folder_id"), "f-1");
}

TEST_F(MeetingCommandsTest, FailedCaptureRemovesTheNewMeetingAndLeavesTheStateIdle) {
  capture_error = "No default microphone input device found";
  EXPECT_EQ(start(), ipc::Reply(std::unexpected(
                         "Failed to start capture pipeline: No default microphone input device found")));
  EXPECT_TRUE(idle());
  EXPECT_THAT(page->types(), ElementsAre("ModelReady"));
  // The row goes in the background, with a queued delete in place of its insert.
  wait_until_no_meetings();
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "delete");
  EXPECT_EQ(rows[0].payload_json, "{}");

  // A start that succeeds after a failed one shows that the failure also cleared the start flag.
  capture_error.reset();
  EXPECT_TRUE(start().has_value());
}

TEST_F(MeetingCommandsTest, ARecordingFileThatCannotBeCreatedFailsTheStartBeforeItIsAnnounced) {
  files_under_missing_folder = true;
  auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to open mic WAV writer at " +
                                               (dir.path() / "recordings" / "missing").string()));
  EXPECT_THAT(page->types(), ElementsAre("ModelReady")) << "no Started";
  EXPECT_TRUE(idle());
  // Capture is already running when the files are opened, so this failure has to release both
  // streams. The absence of a mixer line shows that the mixer is started after the files.
  EXPECT_THAT(log.lines(), ElementsAre("release loopback", "release mic")) << "no mixer, capture released";
  wait_until_no_meetings();
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "recordings")) << "no file is left behind";
}

TEST_F(MeetingCommandsTest, AStartThatCannotMakeItsRecordingsFolderLeavesNoMeetingBehind) {
  // A file where the folder should be.
  std::ofstream(dir.path() / "recordings") << "x";
  auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::StartsWith("Could not create recordings dir: "));
  EXPECT_THAT(page->types(), ElementsAre("ModelReady"));
  EXPECT_TRUE(idle());
  EXPECT_TRUE(log.lines().empty()) << "capture was not started";
  wait_until_no_meetings();
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "delete") << "the insert was replaced by a delete";
}

TEST_F(MeetingCommandsTest, AStopRacingTheStartReportsAfterStarted) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A fresh channel for each round, so the message list checked at the end holds this round's
    // messages alone.
    auto channel = std::make_shared<RecordingChannel>();
    page = channel;
    // The first moment the meeting can be seen, the page already knows it started; a stop
    // that comes at once reports after that.
    std::atomic<bool> started_first{false};
    // Polls without sleeping, to catch the state as soon as it turns to Recording. The many rounds
    // give the two threads different timings.
    std::thread stopper([&] {
      for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
        {
          auto s = app.meeting_state.lock();
          if (!s || !std::holds_alternative<state::Recording>(**s)) continue;
          // Read while the state is still locked, so it tells what the page had heard at the very
          // moment the meeting became visible.
          started_first = channel->first("Started").has_value();
        }
        // Called directly, not through the dispatcher, so the stop does not wait for a task
        // thread. The inner scope has ended by now and released the state, which the stop has to
        // change.
        auto stopped = stop_recording(app, deps());
        EXPECT_TRUE(stopped.has_value()) << stopped.error();
        return;
      }
      ADD_FAILURE() << "the meeting never recorded";
    });
    EXPECT_TRUE(start().has_value());
    stopper.join();
    EXPECT_TRUE(started_first);
    EXPECT_THAT(channel->types(), ElementsAre("ModelReady", "Started", "Stopped", "TranscriptProcessing"));
  }
}

TEST_F(MeetingCommandsTest, AStreamRateTheMixerCannotUseFailsTheStart) {
  sys_rate = 0;
  auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to start capture pipeline: unusable sample rate 0 Hz"));
  // The rate is refused after capture has opened its streams, so both are released; no mixer line
  // means no mixer was started with a rate of 0.
  EXPECT_THAT(log.lines(), ElementsAre("release loopback", "release mic"));
  EXPECT_TRUE(idle());
}

TEST_F(MeetingCommandsTest, StopDoesNotHangWhenTheMixerThreadHasAlreadyEnded) {
  // The mixer ends without reading its stop signal, so the stop signals a thread that no longer
  // listens and must still answer.
  mixer_returns_at_once = true;
  ASSERT_TRUE(start().has_value());
  auto stopped = std::async(std::launch::async, [&] { return call("stop_meeting", "{}"); });
  ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(stopped.get(), ipc::Reply("null"));
  EXPECT_THAT(page->types(), ElementsAre("ModelReady", "Started", "Stopped", "TranscriptProcessing"));
}

TEST_F(MeetingCommandsTest, PauseBookkeeping) {
  ASSERT_TRUE(start().has_value());
  advance(10s);
  ASSERT_TRUE(set_meeting_paused(app, true));
  advance(5s);
  // A second pause keeps the first pause's start and sends nothing.
  ASSERT_TRUE(set_meeting_paused(app, true));
  advance(5s);
  ASSERT_TRUE(set_meeting_paused(app, false));
  // A resume while running changes nothing.
  ASSERT_TRUE(set_meeting_paused(app, false));
  {
    auto s = app.meeting_state.lock();
    auto& m = std::get<state::Recording>(**s).meeting;
    // The pause ran from 10 s to 20 s, which makes 10'000 ms. Had the second pause moved the start
    // to 15 s, this would read 5'000.
    EXPECT_EQ(m.paused_total_ms, 10'000);
    EXPECT_FALSE(m.paused_at.has_value());
    EXPECT_FALSE(m.paused_flag->load());
  }
  ASSERT_TRUE(set_meeting_paused(app, true));
  {
    // A pause whose start lies after the resume's clock reading (the clock went back).
    auto s = app.meeting_state.lock();
    auto& m = std::get<state::Recording>(**s).meeting;
    EXPECT_TRUE(m.paused_flag->load());
    // The resume now computes a pause of -60'000 ms. The total must stay at 10'000: a negative
    // pause counts as nothing and must not lengthen the meeting.
    m.paused_at = clock.now_unix_ms() + 60'000;
  }
  ASSERT_TRUE(set_meeting_paused(app, false));
  {
    auto s = app.meeting_state.lock();
    EXPECT_EQ(std::get<state::Recording>(**s).meeting.paused_total_ms, 10'000);
  }
  // One Paused and one Resumed for each real change of state; the repeated pause and the repeated
  // resume above add no message.
  EXPECT_THAT(page->types(), ElementsAre("ModelReady", "Started", "Paused", "Resumed", "Paused", "Resumed"));
  EXPECT_EQ(page->messages.lines().back(), R"({"type":"Resumed"})");
}

TEST_F(MeetingCommandsTest, APoisonedStateRefusesEveryCommandAndReadsAsNotPaused) {
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(set_meeting_paused(app, true));
  // An exception that unwinds through a held guard marks the state as poisoned, and later locks
  // are refused with an error instead of showing a half-changed meeting.
  try {
    auto s = app.meeting_state.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  const ipc::Reply poisoned = std::unexpected("poisoned lock: another task failed inside");
  for (const char* command : {"stop_meeting", "pause_meeting", "resume_meeting"})
    EXPECT_EQ(call(command, "{}"), poisoned) << command;
  EXPECT_EQ(start(2), poisoned);
  // The meeting was paused before the failure, yet the query answers false, because it cannot read
  // the state and has no way to return an error.
  EXPECT_FALSE(is_meeting_paused(app));
  EXPECT_FALSE(app.meeting_state.start_in_progress()) << "a refused start clears its flag";
}

TEST_F(MeetingCommandsTest, InactivityStopsTheMeetingThroughTheSameStopRoutine) {
  // Levels stay 0; ten minutes of steady time go by without sound.
  ASSERT_TRUE(start().has_value());
  // The monitor is running (and has taken its start time) once it has sent a level.
  ASSERT_TRUE(page->messages.wait_until([](const std::string& m) { return m.find("AudioLevel") != std::string::npos; }));
  // Goes through the fixture's advance, which keeps the system-audio stamp fresh. Otherwise ten
  // minutes of silence would also look like a stalled capture and add a CaptureError to the list
  // below.
  advance(600s);
  // TranscriptProcessing is the last message of a stop, so waiting for it covers the whole
  // routine.
  ASSERT_TRUE(page->messages.wait_until(
      [](const std::string& m) { return m.find("TranscriptProcessing") != std::string::npos; }))
      << ::testing::PrintToString(page->types());
  EXPECT_THAT(page->types(), ElementsAre("ModelReady", "Started", "InactivityWarning", "InactivityAutoStop",
                                         "Stopped", "TranscriptProcessing"));
  EXPECT_TRUE(idle());
}

// An automatic stop names the meeting it means: queued behind a stop and a new start, it
// leaves the new meeting recording. It runs on a thread of its own, so busy command tasks
// do not hold it up.
TEST_F(MeetingCommandsTest, AnAutomaticStopStopsOnlyTheMeetingItNamesAndWaitsForNoTask) {
  auto first = start();
  ASSERT_TRUE(first.has_value());
  const std::string first_id = json::parse_value(*first).value().get<std::string>();
  ASSERT_EQ(call("stop_meeting", "{}"), ipc::Reply("null"));
  auto second = start(2);
  ASSERT_TRUE(second.has_value());
  const std::string second_id = json::parse_value(*second).value().get<std::string>();

  // Naming a meeting that has ended gives the same answer as having no meeting at all, although
  // another one is recording.
  EXPECT_EQ(stop_recording(app, deps(), first_id), std::unexpected(std::string(state::kNoMeeting)));
  EXPECT_FALSE(idle());
  EXPECT_FALSE(other_page->first("Stopped"));

  // Every task thread is busy with a long command.
  std::promise<void> release;
  auto released = release.get_future().share();
  // As many tasks as the runtime has task threads, so a stop that needed one would wait until the
  // release below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.spawn([released] { released.wait(); }));
  // The stop for the ended meeting is asked for first, to show that it neither ends the second
  // meeting nor blocks the stop that names it.
  auto_stop_after_call_end(app, deps(), first_id);
  auto_stop_after_call_end(app, deps(), second_id);
  EXPECT_TRUE(other_page->messages.wait_until(
      [](const std::string& m) { return m.find("TranscriptProcessing") != std::string::npos; }));
  EXPECT_TRUE(idle());
  // Frees the task threads before TearDown shuts the runtime down.
  release.set_value();
  const Value stopped = *other_page->first("Stopped");
  EXPECT_EQ(stopped.at("data").at("meetingId"), second_id);
}

TEST_F(MeetingCommandsTest, AStallOfTheSystemAudioReachesThePageAsARecoverableCaptureError) {
  ASSERT_TRUE(start().has_value());
  // Time may move only once the monitor sleeps on the clock; a step taken earlier would pass
  // before its sleep began and not wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));
  last_buffer_ms->store(kT0 - 9'000);
  // Moves the clock directly, because the fixture's advance would refresh the stamp and hide the
  // stall. From 9 s before kT0 to 2 s after it makes 11 s.
  clock.advance(2s);  // gap 11 s at the first check
  ASSERT_TRUE(page->messages.wait_until(
      [](const std::string& m) { return m.find("CaptureError") != std::string::npos; }));
  const Value error = *page->first("CaptureError");
  EXPECT_EQ(error.at("data").at("code"), -3805);
  EXPECT_EQ(error.at("data").at("recoverable"), true);
  EXPECT_THAT(error.at("data").at("message").get<std::string>(),
              ::testing::HasSubstr("from the computer's output for 11 s."));
}

TEST_F(MeetingCommandsTest, RelaunchStopsTheRecordingAsAStopDoesBeforeTheRestart) {
  register_platform_commands(app.commands, deps());
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id = json::parse_value(*started).value().get<std::string>();
  ASSERT_TRUE(log.wait_for("mixer " + (dir.path() / "recordings" / (id + "_mic.wav")).string() + " " +
                           (dir.path() / "recordings" / (id + "_sys.wav")).string() + " 48000 44100"));

  // The reply is ignored; the test watches the log, the database and the relaunch flag instead.
  ASSERT_TRUE(lib::invoke_handler(app, ipc::Call{"relaunch_app", Value::object(), "main", {}}, [](ipc::Reply) {}));
  EXPECT_TRUE(log.wait_for("transcribe " + id + " " + id + "_mic.wav " + id + "_sys.wav"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'done' AND id = '" + id + "'"), 1);
  // Waits up to 500 x 10 ms = 5 s, since the flag may be set shortly after the hand-over to
  // transcription that the log shows.
  for (int i = 0; i < 500 && !app.relaunch_requested.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(app.relaunch_requested.load());
  EXPECT_EQ(shell.restarts(), 0) << "the restart is start-up's, after the runtime";
}

// The disk fills up 3 s into a recording and the database cannot take the stop either:
// the page hears of the disk at once, while the meeting goes on; the stop counts only
// what reached the files and leaves the transcription to the next start, which finishes
// the meeting from the files. A used-up quota and a file at its size limit are no room
// either.
struct FullDiskTest : MeetingCommandsTest, ::testing::WithParamInterface<int> {};

// Gives each case a readable name in place of an index. gtest allows just letters, digits and
// underscores here.
INSTANTIATE_TEST_SUITE_P(NoRoom, FullDiskTest, ::testing::Values(ENOSPC, EDQUOT, EFBIG), [](const auto& info) {
  return std::string(info.param == ENOSPC ? "ENOSPC" : info.param == EDQUOT ? "EDQUOT" : "EFBIG");
});

TEST_P(FullDiskTest, AFullDiskIsToldAtOnceAndTheMeetingIsAsLongAsWhatWasSaved) {
  real_mixer = true;
  // Room for the header and exactly three seconds of float samples in each file; the 5 s fed below
  // are sure to run past it.
  disk_room = capture::kWavHeaderBytes + 3 * capture::kRecordingRate * sizeof(float);
  disk_error = GetParam();
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id = json::parse_value(*started).value().get<std::string>();

  feed(5s);
  ASSERT_TRUE(page->messages.wait_until(
      [](const std::string& m) { return m.find("CaptureError") != std::string::npos; }));
  const Value error = *page->first("CaptureError");
  // The page gets the same code and text for all three errno values, so it needs to know one kind
  // of full disk.
  EXPECT_EQ(error.at("data").at("code"), -28);
  EXPECT_EQ(error.at("data").at("message"),
            "The disk is full: the recording stopped being saved at 0:03. Free some space and start a new recording.");
  EXPECT_EQ(error.at("data").at("recoverable"), true);
  EXPECT_FALSE(idle()) << "the meeting goes on";

  // Makes clock time and saved time differ clearly: a duration taken from the clock would be 40 s,
  // while the files hold 3 s.
  advance(40s);
  {
    auto lease = pool()->acquire();
    // Makes each UPDATE of a meeting fail while reads still work, as a database without room
    // would. The stop can then not mark the meeting as done. The scope returns the connection to
    // the pool before the stop runs.
    ASSERT_TRUE(db::execute(**lease, "CREATE TRIGGER full BEFORE UPDATE ON meetings "
                                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  ::testing::internal::CaptureStderr();
  // The stop answers normally although the database refused it; the page learns of the failure
  // from the TranscriptError message.
  EXPECT_EQ(call("stop_meeting", "{}"), ipc::Reply("null"));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(page->first("Stopped")->at("data").at("durationMs"), 3000);
  double sys_s = 0, mic_s = 0;
  // The mixer's summary is printed while the stop joins its thread, so it lies within the captured
  // text.
  const auto written = stderr_text.find("[mixer] written: ");
  ASSERT_NE(written, std::string::npos) << stderr_text;
  ASSERT_EQ(std::sscanf(stderr_text.c_str() + written, "[mixer] written: sys=%lfs mic=%lfs", &sys_s, &mic_s), 2);
  // What the log counts is what the files hold; the track that found the disk full has
  // 3 s, the other stopped where it was then.
  const auto rec = dir.path() / "recordings";
  const auto in_file = [&](const std::string& track) {
    return transcribe::recorded_samples(rec / (id + "_" + track + ".wav")).value_or(0) / double(capture::kRecordingRate);
  };
  EXPECT_NEAR(sys_s, in_file("sys"), 0.005) << stderr_text;
  EXPECT_NEAR(mic_s, in_file("mic"), 0.005) << stderr_text;
  EXPECT_DOUBLE_EQ(std::max(sys_s, mic_s), 3.0) << stderr_text;
  EXPECT_THAT(stderr_text, ::testing::ContainsRegex("could not be marked done: .*database or disk is full"));
  EXPECT_THAT(page->types(), ElementsAre("ModelReady", "Started", "CaptureError", "Stopped", "TranscriptProcessing",
                                         "TranscriptError"));
  EXPECT_THAT(page->first("TranscriptError")->at("data").at("message").get<std::string>(),
              ::testing::MatchesRegex("The recording could not be finished: .*database or disk is full; it is kept, "
                                      "and finished and transcribed at the next start"));
  EXPECT_EQ(page->first("TranscriptError")->at("data").at("kept"), true);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("transcribe ")) << line;
  // The refused update leaves the row as recording, which is how the next start can tell that the
  // meeting is unfinished.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'recording'"), 1);

  // Space is freed and the program starts again.
  {
    auto lease = pool()->acquire();
    // The trigger has to go first, or recovery's own update of the row would be refused as well.
    ASSERT_TRUE(db::execute(**lease, "DROP TRIGGER full"));
  }
  // Called directly, in place of a restart. It takes the duration from the files, hence 3000 ms,
  // and queues one transcription job for the meeting.
  transcribe::recover_recordings(app, pool());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'done' AND duration_ms = 3000 AND id = '" + id + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE meeting_id = '" + id + "'"), 1);
}

}  // namespace
}  // namespace orvane::commands
