// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio service) on a
// main loop that its owner drives by hand. Every blocking call runs the loop on the
// calling thread until its answer comes or its deadline passes, so a hung server costs
// time, never a stuck thread. Only one thread may use a connection at a time; it may be
// handed to another thread between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_operation;
struct pa_proplist;

namespace orvane::platform {

using Deadline = std::chrono::steady_clock::time_point;

struct PulseServerInfo {
  std::string default_sink;    // empty when the server has none
  std::string default_source;  // empty when the server has none
};

// A sink or a source with the sample layout the server gives it.
struct PulseDeviceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::string format;                        // the server's name, such as "s16le"
  std::string monitor_source;                // a sink's monitor source
  std::optional<std::uint32_t> monitor_of;   // a source that monitors this sink
};

// A recording stream (source output) or a playback stream (sink input).
struct PulseStreamInfo {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> client;  // none for streams the server made itself
  std::uint32_t device = 0;             // the source of an output, the sink of an input
  bool corked = false;
  std::optional<std::uint32_t> pid;     // application.process.id of the stream or its client
  std::string binary;                   // application.process.binary, when given
  // Opened only to meter levels (a volume control's peak-detect stream): the server
  // resamples it by peaks, or marks it as a monitor stream.
  bool peak_detect = false;
};

// A connected client program, with what it announced about its process.
struct PulseClientInfo {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> pid;
  std::string binary;
};

class PulseConnection {
 public:
  // Connects to the server named by the environment (PULSE_SERVER) or the user's default;
  // the server is never started on demand.
  static std::expected<std::unique_ptr<PulseConnection>, std::string> connect(
      std::string_view client_name, Deadline deadline);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_; }
  pa_mainloop* mainloop() const { return mainloop_; }

  // Runs the loop once, waiting at most `max_wait` for something to do. False when the
  // loop cannot run any more.
  bool run_once(std::chrono::microseconds max_wait);
  // Runs the loop until `done()` or the deadline or a failed connection; false unless done.
  bool run_until(const std::function<bool()>& done, Deadline deadline);

  bool alive() const;
  // The server's text for the last failure on this connection.
  std::string last_error() const;

  std::expected<PulseServerInfo, std::string> server_info(Deadline deadline);
  std::expected<PulseDeviceInfo, std::string> source_info(const std::string& name, Deadline deadline);
  std::expected<PulseDeviceInfo, std::string> sink_info(const std::string& name, Deadline deadline);
  std::expected<PulseDeviceInfo, std::string> sink_info(std::uint32_t index, Deadline deadline);
  std::expected<std::vector<PulseDeviceInfo>, std::string> sources(Deadline deadline);
  std::expected<std::vector<PulseStreamInfo>, std::string> source_outputs(Deadline deadline);
  std::expected<std::vector<PulseStreamInfo>, std::string> sink_inputs(Deadline deadline);
  std::expected<PulseStreamInfo, std::string> sink_input(std::uint32_t index, Deadline deadline);
  std::expected<std::vector<PulseClientInfo>, std::string> clients(Deadline deadline);

  // Waits for an operation started on this connection and releases it.
  std::expected<void, std::string> finish(pa_operation* op, Deadline deadline);

  // Asks the server to tell of every change of its own settings (another default sink or
  // source chosen, say); take_server_change() then says whether one came.
  std::expected<void, std::string> watch_server(Deadline deadline);
  // Whether the server told of a change since the last call (or since watch_server).
  bool take_server_change() { return std::exchange(server_changed_, false); }

 private:
  PulseConnection() = default;

  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool server_changed_ = false;
};

// application.process.id and application.process.binary of a property list.
std::optional<std::uint32_t> proplist_pid(const pa_proplist* props);
std::string proplist_binary(const pa_proplist* props);
// Whether a stream with this resampling method and these properties only meters levels.
bool is_peak_detect_stream(const char* resample_method, const pa_proplist* props);

}  // namespace orvane::platform
