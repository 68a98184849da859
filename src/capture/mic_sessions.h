// Who holds a microphone right now, and which process tree to take the system audio from.
//
// A microphone holder is a recording stream of the sound server on a real source (not a
// playback monitor) that a client program opened and has not corked, and that does more
// than meter levels. Its process is the one the stream announces, checked against /proc,
// and named by an app id: a stable identifier for known call applications ("us.zoom.xos"),
// "exe:" and the file name for every other program. A sandboxed program announces a pid of
// its own pid namespace, which /proc here does not know or gives to another program: it is
// named by the executable it announces and listed with pid 0, as a process we cannot see.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc.h"
#include "platform/pulse_connection.h"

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
// order. Left out: streams without a client, on monitor sources, corked or peak-detect;
// streams without a pid, with pid 0 or of `own_pid`. A pid that /proc does not know, whose
// executable cannot be read, or that names another program than the one the stream
// announced, is a sandboxed program's: listed as {0, app id of the announced executable}
// (once per app id). A stream that announces no executable is listed by its pid when /proc
// knows it ("exe:" when its executable cannot be read) and left out otherwise.
std::vector<MicSession> mic_sessions_from(std::span<const platform::PulseStreamInfo> outputs,
                                          std::span<const platform::PulseDeviceInfo> sources,
                                          std::span<const platform::PulseClientInfo> clients,
                                          std::uint32_t own_pid, const ProcessLookup& lookup);

// Asks the sound server on `conn` for the holders, stores them as the process-wide list
// and returns them. When the server cannot be asked, the error says why and the stored
// list stays.
std::expected<std::vector<MicSession>, std::string> read_mic_sessions(platform::PulseConnection& conn,
                                                                      platform::Deadline deadline);

// read_mic_sessions over a connection kept open between reads; a broken connection is
// replaced at the next read. One thread at a time.
class MicSessionReader {
 public:
  std::expected<std::vector<MicSession>, std::string> read();

 private:
  std::unique_ptr<platform::PulseConnection> conn_;
};

// read_mic_sessions on a connection of its own; empty when the server cannot be asked
// (the stored list then stays).
std::vector<MicSession> list_mic_sessions();

// A copy of the process-wide list as the last successful list_mic_sessions left it.
std::vector<MicSession> stored_mic_sessions();

// The process whose tree to capture: the first holder that is a meeting application, a
// chat application or a browser, climbed up to its topmost ancestor (at most 16 levels)
// through parents that run the same executable. None when no holder qualifies, and none
// when the first that does is a sandboxed process we cannot see (pid 0): another
// holder's tree would not carry the call.
std::optional<std::uint32_t> pick_process_loopback_target(
    std::span<const MicSession> sessions, std::span<const platform::ProcessEntry> processes);

// The same over the process-wide list and the live process table. The list's lock is held
// for the whole choice.
std::optional<std::uint32_t> pick_process_loopback_target();

}  // namespace orvane::capture
