#include "commands/meeting.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "auth/session_store.h"
#include "capture/error_forwarder.h"
#include "capture/recording_lock.h"
#include "capture/recording_paths.h"
#include "capture/watchdog.h"
#include "commands/meeting_edit.h"
#include "db/meeting_finish.h"
#include "db/queries.h"
#include "db/sync_queue.h"
#include "host/device_id.h"
#include "records/capture_event.h"
#include "runtime/bounded.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "state/meeting_state.h"
#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/recording_recovery.h"
#include "transcribe/startup.h"
#include "util/log.h"
#include "util/uuid.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;
using Event = records::CaptureEvent;
using state::ActiveMeeting;
using state::Idle;
using state::Recording;

constexpr std::size_t kCaptureErrorCapacity = 8;

constexpr std::string_view kInsertMeetingSql =
    "INSERT INTO meetings (id, started_at, status, device_id, client_updated_at, folder_id)\n"
    "         VALUES (?, ?, 'recording', ?, ?, ?)";

void send(const ipc::ChannelPtr& channel, const records::CaptureEvent& event) {
  channel->send(records::write_capture_event(event));
}

std::expected<fs::path, std::string> data_dir(state::App& app) {
  if (!app.app_data_dir) return std::unexpected(std::string("no app_data_dir"));
  return app.app_data_dir();
}

// Runs `body` with a token that fires when either `a` or `b` does.
template <class F>
void run_until_either(std::stop_token a, std::stop_token b, F&& body) {
  std::stop_source both;
  std::stop_callback on_a(a, [&both] { both.request_stop(); });
  std::stop_callback on_b(b, [&both] { both.request_stop(); });
  body(both.get_token());
}

db::Result<> insert_meeting_row(db::Pool& pool, const std::string& meeting_id, std::int64_t started_at,
                                const std::string& device_id, std::int64_t client_updated_at,
                                const std::optional<std::string>& folder_id) {
  return db::write_transaction(pool, [&](db::Connection& conn) -> db::Result<> {
    if (auto r = db::execute(conn, kInsertMeetingSql, meeting_id, started_at, device_id,
                             client_updated_at, folder_id);
        !r)
      return std::unexpected(r.error());
    return db::enqueue_sync_op(
        conn, "insert", "meetings", meeting_id,
        db::meeting_start_payload(meeting_id, started_at, folder_id, device_id, client_updated_at),
        device_id, client_updated_at);
  });
}

// Removes the row of a meeting whose start failed after it was written, in the
// background; the start's answer does not wait for it and its outcome is not reported.
void discard_failed_meeting(state::App& app, std::shared_ptr<db::Pool> pool, std::string meeting_id,
                            std::string device_id) {
  app.runtime.spawn([pool = std::move(pool), meeting_id = std::move(meeting_id),
                     device_id = std::move(device_id)] {
    (void)db::delete_meeting_cascade(*pool, meeting_id, device_id);
  });
}

// Stops both capture streams, the system audio first.
void release_capture(capture::CapturePipeline& pipeline) {
  pipeline.loopback.reset();
  pipeline.mic_stream.reset();
}

// Removes the files of a start that failed after they were created.
void remove_files(const fs::path& mic_wav, const fs::path& sys_wav) {
  std::error_code ignored;
  fs::remove(mic_wav, ignored);
  fs::remove(sys_wav, ignored);
}

// Undoes a start that fails once its meeting row is written, whichever way it leaves:
// the recording files (when they were made) and the row with its queue row go. Declared
// before everything else the start makes, it runs after capture and the mixer are gone.
class StartRollback {
 public:
  StartRollback(state::App& app, std::shared_ptr<db::Pool> pool, std::string meeting_id, std::string device_id)
      : app_(app), pool_(std::move(pool)), meeting_id_(std::move(meeting_id)), device_id_(std::move(device_id)) {}
  StartRollback(const StartRollback&) = delete;
  StartRollback& operator=(const StartRollback&) = delete;
  ~StartRollback() {
    if (!armed_) return;
    if (files_) remove_files(files_->first, files_->second);
    discard_failed_meeting(app_, std::move(pool_), std::move(meeting_id_), std::move(device_id_));
  }

  void files_made(fs::path mic_wav, fs::path sys_wav) { files_.emplace(std::move(mic_wav), std::move(sys_wav)); }
  // The meeting records: nothing is undone.
  void keep() { armed_ = false; }

 private:
  state::App& app_;
  std::shared_ptr<db::Pool> pool_;
  std::string meeting_id_;
  std::string device_id_;
  std::optional<std::pair<fs::path, fs::path>> files_;
  bool armed_ = true;
};

// Stops what a recording runs, in the order of a stop: capture, then the loops and the
// mixer, whose thread is joined last (on this thread).
void tear_down(ActiveMeeting& m) {
  m.loopback.reset();
  m.mic_stream.reset();
  m.watchdog_stop.request_stop();
  m.mixer_stop.send(std::monostate{});
  if (m.mixer_thread.joinable()) m.mixer_thread.join();
}

// The length of the longer of the two files, in milliseconds.
std::uint64_t saved_duration_ms(const fs::path& mic_wav, const fs::path& sys_wav) {
  const std::uint64_t samples = std::max(transcribe::recorded_samples(mic_wav).value_or(0),
                                         transcribe::recorded_samples(sys_wav).value_or(0));
  return samples * 1000 / capture::kRecordingRate;
}

}  // namespace

std::expected<void, std::string> begin_transcription(state::App& app, StoppedRecording s) {
  return transcribe::start_job_after_stop(app, std::move(s));
}

RecorderDeps RecorderDeps::system() {
  RecorderDeps deps;
  deps.start_capture = capture::start_capture;
  deps.open_files = capture::open_recording_files;
  deps.run_mixer = [](MixerJob job) {
    capture::run_mixer(std::move(job.sys), std::move(job.mic), job.mic_rate, job.sys_rate,
                       std::move(job.levels), std::move(job.files), std::move(job.stop),
                       std::move(job.paused), job.clock, std::move(job.reports));
  };
  deps.start_model_download = transcribe::start_background_model_download;
  deps.start_transcription = begin_transcription;
  return deps;
}

std::expected<std::string, std::string> start_meeting(state::App& app, const RecorderDeps& deps,
                                                      ipc::ChannelPtr on_capture,
                                                      std::optional<std::string> folder_id) {
  const std::string meeting_id = util::uuid_v4();

  auto ticket = app.meeting_state.begin_start();
  if (!ticket) return std::unexpected(std::string(state::kAlreadyInProgress));
  {
    auto state = app.meeting_state.lock();
    if (!state) return std::unexpected(state.error());
    if (!std::holds_alternative<Idle>(**state)) return std::unexpected(std::string(state::kAlreadyInProgress));
  }

  if (deps.start_model_download) deps.start_model_download(app);
  send(on_capture, Event::ModelReady{std::string(kModelName)});

  auto pool = app.pool.load();
  if (!pool) return std::unexpected(std::string("Failed to insert meeting: the database is not open"));
  const std::int64_t started_at = app.clock.now_unix_ms();
  const std::string device_id = host::device_id_or_unknown(data_dir(app));
  const std::int64_t client_updated_at = app.clock.now_unix_ms();
  if (auto r = insert_meeting_row(*pool, meeting_id, started_at, device_id, client_updated_at, folder_id); !r)
    return std::unexpected("Failed to insert meeting: " + r.error().message);
  StartRollback rollback(app, pool, meeting_id, device_id);

  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto paths = capture::prepare_recording_paths(*dir, meeting_id);
  if (!paths) return std::unexpected(paths.error());
  const fs::path mic_wav = paths->mic_wav;
  const fs::path sys_wav = paths->sys_wav;
  // Held until the stop has finished the row, so no other instance takes the files over.
  auto lock = capture::RecordingLock::try_acquire(mic_wav.parent_path(), meeting_id);
  if (!lock || !*lock) {
    discard_failed_meeting(app, pool, meeting_id, device_id);
    return std::unexpected("Could not lock the recording: " +
                           (lock ? std::string("held by another process") : lock.error()));
  }

  auto [errors_tx, errors_rx] = runtime::bounded<capture::CaptureErrorMsg>(kCaptureErrorCapacity);
  state::StopSignal watchdog_stop;

  auto pipeline = deps.start_capture(errors_tx);
  if (pipeline) {
    // The mixer cannot work in 20 ms chunks of a stream slower than this; refuse it here
    // rather than record nothing.
    for (std::uint32_t rate : {pipeline->mic_sample_rate, pipeline->sys_sample_rate})
      if (auto problem = capture::capture_layout_problem(rate, 1)) {
        release_capture(*pipeline);
        pipeline = std::unexpected(*problem);
        break;
      }
  }
  if (!pipeline) return std::unexpected("Failed to start capture pipeline: " + pipeline.error());

  // Both files exist before anything is announced; a file that cannot be created fails
  // the start with nothing left running, no file and no meeting row.
  rollback.files_made(mic_wav, sys_wav);
  auto files = deps.open_files(mic_wav, sys_wav);
  if (!files) {
    util::log_line("[mixer] " + files.error());
    release_capture(*pipeline);
    return std::unexpected(files.error());
  }

  auto [mixer_stop_tx, mixer_stop_rx] = runtime::oneshot<std::monostate>();
  auto [levels_tx, levels_rx] = runtime::watch(capture::AudioLevels{0.0f, 0.0f});
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto pause_times = std::make_shared<capture::PauseTimeline>(pipeline->epoch);
  auto disk_full = std::make_shared<std::atomic<bool>>(false);

  MixerJob job{
      .sys = pipeline->sys_consumer,
      .mic = pipeline->mic_consumer,
      .mic_rate = pipeline->mic_sample_rate,
      .sys_rate = pipeline->sys_sample_rate,
      .levels = std::move(levels_tx),
      .files = std::move(*files),
      .stop = std::move(mixer_stop_rx),
      .paused = {paused, pause_times},
      .clock = app.clock,
      .reports = {.errors = errors_tx, .disk_full = disk_full},
  };
  std::jthread mixer_thread;
  try {
    mixer_thread = std::jthread([run = deps.run_mixer, job = std::move(job)]() mutable {
      try {
        run(std::move(job));
      } catch (const std::exception& e) {
        util::log_line(std::string("[mixer] mixer thread failed: ") + e.what());
      } catch (...) {
        util::log_line("[mixer] mixer thread failed");
      }
    });
  } catch (const std::system_error& e) {
    release_capture(*pipeline);
    return std::unexpected(std::string("Failed to start the mixer thread: ") + e.what());
  }

  app.runtime.spawn_loop([&clock = app.clock, last = pipeline->last_buffer_ms, errors = errors_tx,
                          meeting_stop = watchdog_stop.token()](std::stop_token runtime_stop) mutable {
    run_until_either(runtime_stop, meeting_stop, [&](std::stop_token stop) {
      capture::capture_watchdog(clock, std::move(last), std::move(errors), stop);
    });
  });
  app.runtime.spawn_loop([errors = std::move(errors_rx), on_capture](std::stop_token stop) mutable {
    capture::forward_capture_errors(std::move(errors), std::move(on_capture), stop);
  });

  ActiveMeeting meeting{
      .mixer_thread = std::move(mixer_thread),
      .mixer_stop = std::move(mixer_stop_tx),
      .watchdog_stop = std::move(watchdog_stop),
      .meeting_id = meeting_id,
      .mic_wav_path = mic_wav,
      .sys_wav_path = sys_wav,
      .on_capture = on_capture,
      .started_at_ms = started_at,
      .paused_at = std::nullopt,
      .paused_total_ms = 0,
      .paused_flag = paused,
      .pause_times = pause_times,
      .last_buffer_ms = pipeline->last_buffer_ms,
      .mic_lost = pipeline->mic_lost,
      .sck_lost = pipeline->sck_lost,
      .disk_full = disk_full,
      .mic_stream = std::move(pipeline->mic_stream),
      .loopback = std::move(pipeline->loopback),
      .recording_lock = std::move(*lock),
  };
  {
    auto state = app.meeting_state.lock();
    if (!state) {
      // Nothing of this recording may keep running without a state that holds it.
      tear_down(meeting);
      return std::unexpected(state.error());
    }
    **state = Recording{std::move(meeting)};
    rollback.keep();
    // Sent under the lock: a stop, which takes the meeting under the same lock, can only
    // report after the page has been told that the meeting started.
    send(on_capture, Event::Started{meeting_id});
  }

  app.runtime.spawn_loop(
      [monitor = capture::LevelMonitor{
           .clock = app.clock,
           .levels = std::move(levels_rx),
           .paused = paused,
           .on_capture = on_capture,
           .mic_lost = pipeline->mic_lost,
           .sck_lost = pipeline->sck_lost,
           .start_auto_stop = [&app, deps, meeting_id] { auto_stop_after_inactivity(app, deps, meeting_id); },
           .interval = deps.level_interval,
       }](std::stop_token stop) mutable { capture::monitor_audio_levels(std::move(monitor), stop); });

  return meeting_id;
}

std::expected<void, std::string> stop_recording(state::App& app, const RecorderDeps& deps,
                                                std::optional<std::string_view> only_meeting) {
  std::optional<ActiveMeeting> taken;
  std::uint64_t account = 0;
  std::shared_ptr<transcribe::MeetingRunClaim> claim;
  {
    auto state = app.meeting_state.lock();
    if (!state) return std::unexpected(state.error());
    auto* recording = std::get_if<Recording>(&**state);
    if (!recording || (only_meeting && recording->meeting.meeting_id != *only_meeting))
      return std::unexpected(std::string(state::kNoMeeting));
    taken.emplace(std::move(recording->meeting));
    // Noted while the state still records: a sign-out is refused until it goes Idle, so
    // this is the recording's account. The meeting is claimed before it goes Idle and the
    // claim handed to the transcription, so a sign-out stays refused until that ends and
    // never wipes the files from under it (a run of the meeting already under way leaves
    // the job to claim it itself).
    account = auth::account_generation(app.session_file);
    claim = transcribe::try_claim_meeting_run(taken->meeting_id);
    **state = Idle{};
  }
  ActiveMeeting& m = *taken;

  // Both ring producers end here; the mixer gets no further samples.
  m.loopback.reset();
  m.mic_stream.reset();
  m.last_buffer_ms.reset();

  util::log_line("[capture] meeting " + m.meeting_id + " ringbuf overflow totals: mic_lost=" +
                 std::to_string(m.mic_lost ? m.mic_lost->load() : 0) +
                 " sck_lost=" + std::to_string(m.sck_lost ? m.sck_lost->load() : 0) + " samples");

  const std::int64_t ended_at = app.clock.now_unix_ms();
  std::uint64_t duration_ms = state::meeting_duration_ms(m.started_at_ms, ended_at, m.paused_total_ms, m.paused_at);

  m.watchdog_stop.request_stop();
  m.mixer_stop.send(std::monostate{});

  // The mixer finalises both files before its thread ends. The join waits on the blocking
  // pool; a thread that has already ended (or was never started) joins at once, and a
  // refused job joins where it is dropped.
  auto joined = app.runtime.spawn_blocking([thread = std::move(m.mixer_thread)]() mutable {
    if (thread.joinable()) thread.join();
  });
  (void)joined.recv();
  // A disk that filled up stopped the files short of the wall time: the meeting is as
  // long as what they hold.
  if (m.disk_full && m.disk_full->load()) duration_ms = saved_duration_ms(m.mic_wav_path, m.sys_wav_path);

  send(m.on_capture, Event::Stopped{m.meeting_id, duration_ms});

  const std::string device_id = host::device_id_or_unknown(data_dir(app));
  std::optional<std::string> unfinished = "the database is not open";
  if (auto pool = app.pool.load()) {
    const std::int64_t client_updated_at = app.clock.now_unix_ms();
    if (auto r = finish_meeting_row(*pool, m.meeting_id, ended_at, duration_ms, device_id, client_updated_at); !r) {
      util::log_line("[capture] meeting " + m.meeting_id + " could not be marked done: " + r.error().message);
      unfinished = r.error().message;
    } else {
      unfinished.reset();
    }
  }
  // The recording is over; a row still 'recording' (the update failed) is finished by the
  // next start from the files.
  if (m.recording_lock) m.recording_lock->release_and_remove();

  send(m.on_capture, Event::TranscriptProcessing{m.meeting_id});
  if (unfinished) {
    // A transcription now could archive the files away before the next start has
    // finished the row from them; that start queues the transcription instead.
    send(m.on_capture, Event::TranscriptError{m.meeting_id, "The recording could not be finished: " + *unfinished +
                                                                "; it is kept, and finished and transcribed at the "
                                                                "next start",
                                                  /*kept=*/true});
    return {};
  }

  if (!deps.start_transcription) return {};
  return deps.start_transcription(app, StoppedRecording{m.meeting_id, m.mic_wav_path, m.sys_wav_path,
                                                        device_id, m.on_capture, account, std::move(claim)});
}

std::expected<void, std::string> set_meeting_paused(state::App& app, bool paused) {
  auto state = app.meeting_state.lock();
  if (!state) return std::unexpected(state.error());
  auto* recording = std::get_if<Recording>(&**state);
  if (!recording) return std::unexpected(std::string(state::kNoMeeting));
  ActiveMeeting& m = recording->meeting;
  const std::int64_t now = app.clock.now_unix_ms();
  if (paused) {
    if (m.paused_at) return {};
    m.paused_at = now;
  } else {
    if (!m.paused_at) return {};
    // A clock set back during the pause adds nothing.
    const std::int64_t length = std::max<std::int64_t>(now - *m.paused_at, 0);
    m.paused_total_ms = std::max<std::int64_t>(m.paused_total_ms + length, 0);
    m.paused_at.reset();
  }
  m.paused_flag->store(paused);
  if (m.pause_times) m.pause_times->mark(paused, app.clock.steady_now());
  // Sent under the lock, so the page sees it before any later pause, resume or stop acts.
  if (paused)
    send(m.on_capture, Event::Paused{});
  else
    send(m.on_capture, Event::Resumed{});
  return {};
}

namespace {

void auto_stop(state::App& app, const RecorderDeps& deps, std::string meeting_id, std::string_view failure_prefix) {
  (void)app.runtime.spawn_loop([&app, deps, meeting_id = std::move(meeting_id), failure_prefix] {
    if (auto r = stop_recording(app, deps, meeting_id); !r) util::log_line(std::string(failure_prefix) + r.error());
  });
}

}  // namespace

void auto_stop_after_inactivity(state::App& app, const RecorderDeps& deps, std::string meeting_id) {
  auto_stop(app, deps, std::move(meeting_id), "[inactivity] auto-stop failed: ");
}

void auto_stop_after_call_end(state::App& app, const RecorderDeps& deps, std::string meeting_id) {
  auto_stop(app, deps, std::move(meeting_id), "[detect] auto-stop after call end failed: ");
}

void register_meeting_commands(state::CommandRegistry& commands) {
  register_meeting_commands(commands, RecorderDeps::system());
}

void register_meeting_commands(state::CommandRegistry& commands, RecorderDeps deps) {
  commands.add<"start_meeting">([deps](state::App& app, ipc::ChannelPtr on_capture,
                                       std::optional<std::string> folder_id) {
    return start_meeting(app, deps, std::move(on_capture), std::move(folder_id));
  });
  commands.add<"stop_meeting">([deps](state::App& app) { return stop_recording(app, deps); });
  commands.add<"pause_meeting">([](state::App& app) { return set_meeting_paused(app, true); });
  commands.add<"resume_meeting">([](state::App& app) { return set_meeting_paused(app, false); });
  register_meeting_edit_commands(commands);
}

}  // namespace orvane::commands
