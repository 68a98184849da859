// Who holds a microphone right now, and which process tree to take the system audio from.
//
// A microphone holder is a recording stream of the sound server on a real source (not a
// playback monitor) that a client program opened and has not corked. Its process is the
// one the stream announces, checked against /proc, and named by an app id: a stable
// identifier for known call applications ("us.zoom.xos"), "exe:" and the file name for
// every other program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/proc.h"
#include "platform/linux/pulse_connection.h"

namespace orvane::capture {

struct MicSession {
  std::uint32_t pid = 0;
  std::string app_id;

  bool operator==(const MicSession&) const = default;
};

// The app id of an executable path (possibly empty): its file name, ASCII-lower-cased,
// looked up among the known call applications; "exe:" and that file name otherwise.
std::string app_id_for_exe(std::string_view path);

// How the microphone holders' processes are checked against the system.
struct ProcessLookup {
  std::function<bool(std::uint32_t)> exists;
  std::function<std::optional<std::string>(std::uint32_t)> image_path;
};

// The holders among the server's recording streams, each process once, in the server's
// order. Left out: streams without a client, on monitor sources or corked; pid 0 and
// `own_pid`; pids that /proc does not know, or that name another program than the one the
// stream announced (a pid from another pid namespace).
std::vector<MicSession> mic_sessions_from(std::span<const platform::linux::PulseStreamInfo> outputs,
                                          std::span<const platform::linux::PulseDeviceInfo> sources,
                                          std::span<const platform::linux::PulseClientInfo> clients,
                                          std::uint32_t own_pid, const ProcessLookup& lookup);

// Asks the sound server for the holders, stores them as the process-wide list and returns
// them. When the server cannot be asked, the result is empty and the stored list stays.
std::vector<MicSession> list_mic_sessions();

// A copy of the process-wide list as the last successful list_mic_sessions left it.
std::vector<MicSession> stored_mic_sessions();

// The process whose tree to capture: the first holder that is a meeting application, a
// chat application or a browser, climbed up to its topmost ancestor (at most 16 levels)
// through parents that run the same executable. None when no holder qualifies.
std::optional<std::uint32_t> pick_process_loopback_target(
    std::span<const MicSession> sessions, std::span<const platform::linux::ProcessEntry> processes);

// The same over the process-wide list and the live process table. The list's lock is held
// for the whole choice.
std::optional<std::uint32_t> pick_process_loopback_target();

}  // namespace orvane::capture
