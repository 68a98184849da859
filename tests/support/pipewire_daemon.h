// A private PipeWire instance for audio tests, as Debian's desktops run it: the PipeWire
// daemon, WirePlumber as its session manager and pipewire-pulse serving the PulseAudio
// protocol, on a session bus of their own, all in a throwaway folder (their runtime dir,
// config, state and HOME), so nothing of the machine's own sound setup is read or touched.
// It has the devices of every test server (SoundServer): null sinks "orvane_out" (the
// default) and "orvane_mic_in", whose monitor is remapped into the default source
// "orvane_mic". stop() ends the four processes, newest first, and removes the folder.
//
// Header-only, as pulse_daemon.h.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pulse_daemon.h"

namespace orvane::test {

class PipeWireDaemon final : public SoundServer {
 public:
  // Whether the PipeWire tests can run here: they skip only without the binaries.
  static bool available() {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"}) {
      if (!pulse_detail::on_path(program)) return false;
    }
    return true;
  }

  static std::expected<std::unique_ptr<PipeWireDaemon>, std::string> start() {
    std::unique_ptr<PipeWireDaemon> d(new PipeWireDaemon());
    if (auto made = d->make_dir("orvane-pipewire", "pulse/native"); !made) return std::unexpected(made.error());
    if (auto launched = d->launch(); !launched) return std::unexpected(launched.error());
    if (auto devices = d->add_devices(); !devices) return std::unexpected(devices.error());
    d->point_environment_here();
    return d;
  }

  ~PipeWireDaemon() override { stop(); }

  const char* name() const override { return "pipewire"; }
  pid_t pid() const override { return pids_[kPulse]; }
  // The PipeWire daemon itself, which runs the graph.
  pid_t graph_pid() const override { return pids_[kGraph]; }

  void stop() {
    for (std::size_t i = pids_.size(); i-- > 0;) {
      pulse_detail::end_group(pids_[i]);
      pids_[i] = -1;
    }
    clean_up();
  }

 private:
  enum Process { kBus, kGraph, kSessionManager, kPulse };

  PipeWireDaemon() { pids_.fill(-1); }

  std::vector<std::pair<std::string, std::string>> own_environment() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", dir_.string()},
            {"PIPEWIRE_RUNTIME_DIR", dir_.string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()}};
  }

  std::expected<void, std::string> run(Process which, const std::vector<std::string>& argv) {
    auto pid = pulse_detail::spawn(argv, own_environment(), (dir_ / (argv[0] + ".log")).string());
    if (!pid) return std::unexpected(pid.error());
    pids_[which] = *pid;
    return {};
  }

  bool exited(Process which) const {
    return pulse_detail::wait_exit(pids_[which], std::chrono::milliseconds(0)).has_value();
  }

  // Waits (at most 10 s) for `path` to appear while `which` runs.
  bool wait_for(const std::filesystem::path& path, Process which) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path)) {
      if (exited(which) || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::expected<void, std::string> failed(const std::string& what, const std::string& program) {
    const std::string log = log_text(dir_ / (program + ".log"));
    stop();
    return std::unexpected(what + ": " + log);
  }

  std::expected<void, std::string> launch() {
    for (const char* sub : {"config", "state", "data"}) std::filesystem::create_directories(dir_ / sub);
    if (auto r = run(kBus, {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=" + (dir_ / "bus").string()});
        !r) {
      return r;
    }
    if (!wait_for(dir_ / "bus", kBus)) return failed("the session bus did not start", "dbus-daemon");
    if (auto r = run(kGraph, {"pipewire"}); !r) return r;
    if (!wait_for(dir_ / "pipewire-0", kGraph)) return failed("pipewire did not start", "pipewire");
    if (auto r = run(kSessionManager, {"wireplumber"}); !r) return r;
    if (auto r = run(kPulse, {"pipewire-pulse"}); !r) return r;
    if (!wait_until_answers(dir_ / "pulse" / "native", [this] { return exited(kPulse) || exited(kGraph); })) {
      return failed("pipewire-pulse did not start", "pipewire-pulse");
    }
    return {};
  }

  // The devices, made through the server's PulseAudio side, then made the defaults once
  // the session manager shows them.
  std::expected<void, std::string> add_devices() {
    const std::vector<std::vector<std::string>> steps = {
        {"load-module", "module-null-sink", std::string("sink_name=") + kDefaultSink,
         "rate=" + std::to_string(kSinkRate), "channels=2"},
        {"load-module", "module-null-sink", std::string("sink_name=") + kMicSink, "rate=" + std::to_string(kMicRate),
         "channels=1"},
        {"load-module", "module-remap-source", std::string("source_name=") + kVirtualMic,
         std::string("master=") + kMicSink + ".monitor", "channels=2", "channel_map=front-left,front-right",
         "master_channel_map=mono,mono"},
    };
    for (const auto& step : steps) {
      if (pactl(step) != 0) return failed("pactl " + step[1] + " failed", "pipewire-pulse");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pactl({"set-default-sink", kDefaultSink}) != 0 || pactl({"set-default-source", kVirtualMic}) != 0 ||
           !is_default(kDefaultSink, kVirtualMic)) {
      if (std::chrono::steady_clock::now() >= end) {
        return failed("the devices did not become the defaults", "wireplumber");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  bool is_default(const std::string& sink, const std::string& source) const {
    const auto out = dir_ / "defaults";
    std::filesystem::remove(out);
    if (pulse_detail::run({"pactl", "--server=" + server_, "info"}, std::chrono::seconds(10), out.string()) != 0) {
      return false;
    }
    const std::string info = log_text(out);
    return info.find("Default Sink: " + sink + "\n") != std::string::npos &&
           info.find("Default Source: " + source + "\n") != std::string::npos;
  }

  std::array<pid_t, 4> pids_;
};

}  // namespace orvane::test
