// The recording commands: start, stop, pause and resume of the one meeting that may
// record, with the background loops that supervise it (watchdog, capture error
// forwarder, level and inactivity monitor) and the events on the meeting's progress
// channel.
//
// What the recording needs from outside (the capture start, the mixer, the model download
// and the transcription job that follows a stop) comes in through RecorderDeps, so tests
// hand in pipelines whose rings they fill themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/level_monitor.h"
#include "capture/mixer.h"
#include "capture/pipeline.h"
#include "ipc/channel.h"
#include "state/app.h"
#include "transcribe/job.h"

namespace orvane::commands {

inline constexpr std::string_view kModelName = "ggml-small.en-q5_1.bin";

// What a stopped meeting hands to its transcription.
using StoppedRecording = transcribe::StoppedMeeting;

// Everything the mixer thread is given.
struct MixerJob {
  capture::RingConsumer sys;
  capture::RingConsumer mic;
  std::uint32_t mic_rate = 0;
  std::uint32_t sys_rate = 0;
  runtime::WatchSender<capture::AudioLevels> levels;
  capture::RecordingFiles files;  // both created before the recording is announced
  runtime::OneshotReceiver<std::monostate> stop;
  capture::MixerPause paused;  // the flag, and the presses on the recording's clock
  runtime::Clock& clock;
  capture::MixerReports reports;  // the capture error channel and the disk-full mark
};

struct RecorderDeps {
  std::function<std::expected<capture::CapturePipeline, std::string>(capture::CaptureErrorSender)>
      start_capture;
  // Creates both recording files; its error fails the start before it is announced.
  std::function<std::expected<capture::RecordingFiles, std::string>(const std::filesystem::path& mic,
                                                                    const std::filesystem::path& sys)>
      open_files;
  // Runs on the mixer thread until stopped, then finalises the files.
  std::function<void(MixerJob)> run_mixer;
  // Started in the background by every start; empty: nothing to start.
  std::function<void(state::App&)> start_model_download;
  // Called by the stop once the files are final and the row is 'done'; its error is the
  // stop's answer. A row the stop could not finish is left to the next start, which
  // finishes it from the files and queues its transcription; this is not called then.
  std::function<std::expected<void, std::string>(state::App&, StoppedRecording)> start_transcription;
  std::chrono::steady_clock::duration level_interval = capture::kLevelInterval;

  // The program's own: PulseAudio capture, the real mixer, the transcription hand-over.
  static RecorderDeps system();
};

// The hand-over from a stopped recording to its transcription job: model files, the
// language setting, then the job on the meeting's channel.
std::expected<void, std::string> begin_transcription(state::App& app, StoppedRecording stopped);

// The bodies of the four commands.
std::expected<std::string, std::string> start_meeting(state::App& app, const RecorderDeps& deps,
                                                      ipc::ChannelPtr on_capture,
                                                      std::optional<std::string> folder_id);
// With `only_meeting`, stops that meeting alone: any other state (idle, or a meeting
// started since) answers "No meeting in progress" and nothing changes.
std::expected<void, std::string> stop_recording(state::App& app, const RecorderDeps& deps,
                                                std::optional<std::string_view> only_meeting = std::nullopt);
std::expected<void, std::string> set_meeting_paused(state::App& app, bool paused);


// The automatic stops, after inactivity and after a call's end: each stops the meeting it
// names, on a thread of its own so that it never waits behind long command tasks, and
// logs a failure ("[inactivity] auto-stop failed: {}", "[detect] auto-stop after call end
// failed: {}"). A meeting that has ended, or been followed by another, is left alone.
void auto_stop_after_inactivity(state::App& app, const RecorderDeps& deps, std::string meeting_id);
void auto_stop_after_call_end(state::App& app, const RecorderDeps& deps, std::string meeting_id);

// Registers start_meeting, stop_meeting, pause_meeting, resume_meeting and the meeting
// edit commands.
void register_meeting_commands(state::CommandRegistry& commands);
void register_meeting_commands(state::CommandRegistry& commands, RecorderDeps deps);

}  // namespace orvane::commands
