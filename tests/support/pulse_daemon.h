// A private PulseAudio server for audio tests, and the tools to play speech into it and
// to find that speech again in what was captured.
//
// The server runs in a throwaway folder (its own runtime dir and HOME), listens on a socket
// there and has two null sinks: "orvane_out", the default sink (what programs play), and
// "orvane_mic_in", whose monitor is remapped into the default source "orvane_mic" (the
// virtual microphone; play into orvane_mic_in to speak into it). While it runs,
// PULSE_SERVER and friends point this process and its children at it; stop() puts them
// back, ends the server by its pid and removes the folder.
//
// Header-only so that any test can use it without a build change.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <kiss_fftr.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/spsc_ring.h"
#include "support/ctest_lock.h"

extern char** environ;

namespace orvane::test {

namespace pulse_detail {

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const auto colon = dirs.find(':', from);
    const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return false;
}

// The current environment with `overrides` put in (name=value; an empty value keeps the
// name with an empty value).
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : overrides) replaced = replaced || k == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// Starts `argv` with stdout and stderr appended to `log` (or /dev/null), in a process
// group of its own. Returns the pid.
inline std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv,
                                              const std::vector<std::pair<std::string, std::string>>& env = {},
                                              const std::string& log = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto envs = environment_with(env);
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for `pid` up to `limit`; its exit code, or none while it still runs.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the process group of `pid` (TERM, then KILL) and reaps `pid`.
inline void end_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(2))) {
    ::kill(-pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(2));
  }
}

// Runs `argv` to its end (at most `limit`); its exit code.
inline int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10),
               const std::string& log = "/dev/null") {
  auto pid = spawn(argv, {}, log);
  if (!pid) return -1;
  if (auto code = wait_exit(*pid, limit)) return *code;
  end_group(*pid);
  return -1;
}

}  // namespace pulse_detail

// A child process (with its process group); ended when the handle goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      pulse_detail::end_group(pid_);
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~ChildProcess() { pulse_detail::end_group(pid_); }

  pid_t pid() const { return pid_; }
  // Waits for the end; the exit code, or none after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto code = pulse_detail::wait_exit(pid_, limit);
    if (code) pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
};

// What every private sound server of the tests offers, whichever server it is: the
// folder it runs in, the address clients use, the devices named below (a default sink
// "orvane_out" and a virtual microphone "orvane_mic" that hears what plays into
// "orvane_mic_in"), and this process's environment pointed at it while it runs.
class SoundServer {
 public:
  static constexpr const char* kDefaultSink = "orvane_out";
  static constexpr const char* kMicSink = "orvane_mic_in";
  static constexpr const char* kVirtualMic = "orvane_mic";
  static constexpr unsigned kSinkRate = 48000;   // orvane_out: 48 kHz stereo
  static constexpr unsigned kMicRate = 44100;    // orvane_mic_in: 44.1 kHz mono

  virtual ~SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The name tests print ("pulseaudio", "pipewire").
  virtual const char* name() const = 0;
  // The process that serves the clients' protocol (SIGSTOP it to stop the server).
  virtual pid_t pid() const = 0;
  // The process that runs the sinks and sources (SIGSTOP it and nothing is captured or
  // rendered until it goes on).
  virtual pid_t graph_pid() const { return pid(); }

  const std::filesystem::path& dir() const { return dir_; }
  // The address clients use ("unix:<socket>"), also in PULSE_SERVER while running.
  const std::string& server() const { return server_; }
  // What a child process needs in its environment to reach this server.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
            {"PULSE_COOKIE", (dir_ / "home" / ".config" / "pulse" / "cookie").string()}};
  }
  std::string default_sink() const { return kDefaultSink; }
  std::string virtual_mic() const { return kVirtualMic; }
  std::string mic_sink() const { return kMicSink; }

  // Runs pactl against this server; its exit code.
  int pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + server_});
    return pulse_detail::run(args, std::chrono::seconds(10), (dir_ / "pactl.log").string());
  }

  // Plays `file` into `sink` in the background; with `latency`, the server holds that much
  // of it ahead (so that a server that catches up after a stop does not run dry).
  std::expected<ChildProcess, std::string> play(const std::filesystem::path& file, const std::string& sink,
                                                std::optional<std::chrono::milliseconds> latency = {}) const {
    std::vector<std::string> args{"paplay", "--server=" + server_, "-d", sink, file.string()};
    if (latency) args.push_back("--latency-msec=" + std::to_string(latency->count()));
    auto pid = pulse_detail::spawn(args);
    if (!pid) return std::unexpected(pid.error());
    return ChildProcess(*pid);
  }

 protected:
  SoundServer() = default;

  // A fresh folder (with a client setup that never starts a server of its own) whose
  // socket `socket_name` clients will use.
  std::expected<void, std::string> make_dir(const char* prefix, const std::string& socket_name) {
    if (auto refused = refused_without_lock("sound_server", "ORVANE_SOUND_SERVER_SUITES")) {
      return std::unexpected(*refused);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp failed"));
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "home" / ".config" / "pulse");
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    server_ = "unix:" + (dir_ / socket_name).string();
    return {};
  }

  // Waits (at most 10 s) until `socket` exists and the server answers pactl; false when
  // `exited` says a process it needs has ended first.
  template <class Exited>
  bool wait_until_answers(const std::filesystem::path& socket, Exited exited) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(socket) && pactl({"info"}) == 0) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void point_environment_here() {
    for (const auto& [name, value] : environment()) {
      const char* old = std::getenv(name.c_str());
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // Puts the environment back and removes the folder.
  void clean_up() {
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    saved_env_.clear();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  std::string log_text(const std::filesystem::path& log_path) const {
    std::ifstream log(log_path);
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  std::string server_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// A private PulseAudio server.
class PulseDaemon final : public SoundServer {
 public:
  // Whether audio tests can run here at all: they skip only without the server binary;
  // a missing client tool (pactl, paplay, espeak-ng, sox) is a failure, not a skip.
  static bool available() { return pulse_detail::on_path("pulseaudio"); }

  static std::expected<std::unique_ptr<PulseDaemon>, std::string> start() {
    std::unique_ptr<PulseDaemon> d(new PulseDaemon());
    if (auto made = d->make_dir("orvane-pulse", "native"); !made) return std::unexpected(made.error());
    std::ofstream(d->dir_ / "server.pa")
        << "load-module module-native-protocol-unix socket=" << (d->dir_ / "native").string() << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=" << kDefaultSink << " rate=" << kSinkRate << " channels=2\n"
        << "load-module module-null-sink sink_name=" << kMicSink << " rate=" << kMicRate << " channels=1\n"
        << "load-module module-remap-source source_name=" << kVirtualMic << " master=" << kMicSink
        << ".monitor channels=2 channel_map=front-left,front-right master_channel_map=mono,mono\n"
        << "set-default-sink " << kDefaultSink << "\n"
        << "set-default-source " << kVirtualMic << "\n";
    if (auto launched = d->launch(); !launched) return std::unexpected(launched.error());
    d->point_environment_here();
    return d;
  }

  ~PulseDaemon() override { stop(); }

  const char* name() const override { return "pulseaudio"; }
  pid_t pid() const override { return pid_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!pulse_detail::wait_exit(pid_, std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        pulse_detail::wait_exit(pid_, std::chrono::seconds(3));
      }
      pid_ = -1;
    }
    clean_up();
  }

  // Ends the server at once (SIGKILL), as a crash would: its clients lose their connection
  // and nothing is cleaned up. The folder and the environment stay for start_again().
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    pulse_detail::wait_exit(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }

  // Starts a new server with the first one's setup on the same socket, once the first has
  // ended; returns when it answers.
  std::expected<void, std::string> start_again() {
    if (pid_ > 0) return std::unexpected(std::string("the server still runs"));
    return launch();
  }

 private:
  PulseDaemon() = default;

  // Runs the server on the setup in the folder and waits (at most 10 s) until it answers.
  std::expected<void, std::string> launch() {
    const auto log_path = dir_ / "daemon.log";
    auto pid = pulse_detail::spawn(
        {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (dir_ / "server.pa").string(),
         "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "--log-level=error"},
        {{"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", dir_.string()}}, log_path.string());
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    const bool answers = wait_until_answers(dir_ / "native", [this] {
      const bool exited = pulse_detail::wait_exit(pid_, std::chrono::milliseconds(0)).has_value();
      if (exited) pid_ = -1;
      return exited;
    });
    if (answers) return {};
    kill_hard();
    return std::unexpected("pulseaudio did not start: " + log_text(log_path));
  }

  pid_t pid_ = -1;
};

// A module of the server's own: loaded by pactl with `args` ("module-remap-source
// source_name=..."), unloaded again when the handle goes.
class LoadedModule {
 public:
  LoadedModule(const SoundServer& daemon, const std::filesystem::path& dir, std::vector<std::string> args)
      : daemon_(daemon) {
    const auto out = dir / "module-index";
    args.insert(args.begin(), {"pactl", "--server=" + daemon.server(), "load-module"});
    if (pulse_detail::run(args, std::chrono::seconds(10), out.string()) != 0) return;
    std::ifstream(out) >> index_;
  }
  ~LoadedModule() {
    if (index_ >= 0) daemon_.pactl({"unload-module", std::to_string(index_)});
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool loaded() const { return index_ >= 0; }

 private:
  const SoundServer& daemon_;
  int index_ = -1;
};

// A microphone that hears what plays into the default sink: a source made of that sink's
// monitor, the default source while the handle lives. A sound played into the default
// sink reaches both tracks from one render of the server, so where it lands in each
// depends on the program alone (two sinks render on threads of their own, on a loaded
// machine hundreds of milliseconds apart).
class EchoMicrophone {
 public:
  static constexpr const char* kName = "orvane_out_echo";

  EchoMicrophone(const SoundServer& daemon, const std::filesystem::path& dir)
      : daemon_(daemon),
        module_(daemon, dir,
                {"module-remap-source", std::string("source_name=") + kName,
                 "master=" + daemon.default_sink() + ".monitor"}) {
    ready_ = module_.loaded() && daemon.pactl({"set-default-source", kName}) == 0;
  }
  ~EchoMicrophone() { daemon_.pactl({"set-default-source", daemon_.virtual_mic()}); }
  EchoMicrophone(const EchoMicrophone&) = delete;
  EchoMicrophone& operator=(const EchoMicrophone&) = delete;

  bool ready() const { return ready_; }
  std::string name() const { return kName; }

 private:
  const SoundServer& daemon_;
  LoadedModule module_;
  bool ready_ = false;
};

// Writes `text` spoken by espeak-ng to `wav`, with `lead_ms` of silence before it.
inline std::expected<void, std::string> speak_to_wav(const std::string& text, const std::filesystem::path& wav,
                                                     int lead_ms = 300) {
  const auto raw = wav.string() + ".speech.wav";
  if (pulse_detail::run({"espeak-ng", "-w", raw, text}) != 0) return std::unexpected(std::string("espeak-ng failed"));
  const int rc = pulse_detail::run({"sox", raw, wav.string(), "pad", std::to_string(lead_ms / 1000.0)});
  std::filesystem::remove(raw);
  if (rc != 0) return std::unexpected(std::string("sox failed"));
  return {};
}

// The mono samples of `wav` at `rate` (converted by sox).
inline std::expected<std::vector<float>, std::string> read_mono(const std::filesystem::path& wav, unsigned rate) {
  const auto raw = wav.string() + "." + std::to_string(rate) + ".f32";
  if (pulse_detail::run({"sox", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r",
                         std::to_string(rate), raw}) != 0) {
    return std::unexpected(std::string("sox failed"));
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> out;
  float v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  std::filesystem::remove(raw);
  return out;
}

// Where `needle` sits best in `haystack`: its normalised cross-correlation there (about 1
// when the sound is there, near 0 when it is not) and its offset (the haystack index of the
// needle's first sample; negative when the haystack starts inside the needle).
struct Alignment {
  double correlation = 0.0;
  std::ptrdiff_t lag = 0;
};

// Searches every offset, also those where the needle reaches past either end of the
// haystack (a capture that started inside the clip's leading silence, or stopped in its
// trailing one): each is normalised over the overlap alone. An offset counts only when
// the overlap holds at least `min_energy_share` of the needle's energy, so that a sliver
// of overlap cannot match by chance, and a silent overlap counts as 0.
inline Alignment best_alignment(const std::vector<float>& haystack, const std::vector<float>& needle,
                                double min_energy_share = 0.9) {
  const std::size_t n = haystack.size(), m = needle.size();
  if (m == 0 || n == 0) return {};
  std::size_t size = 1;
  while (size < n + m) size <<= 1;
  kiss_fftr_cfg forward = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(static_cast<int>(size), 1, nullptr, nullptr);
  std::vector<float> a(size, 0.0f), b(size, 0.0f), c(size, 0.0f);
  std::copy(haystack.begin(), haystack.end(), a.begin());
  for (std::size_t i = 0; i < m; ++i) b[i] = needle[m - 1 - i];
  std::vector<kiss_fft_cpx> fa(size / 2 + 1), fb(size / 2 + 1);
  kiss_fftr(forward, a.data(), fa.data());
  kiss_fftr(forward, b.data(), fb.data());
  for (std::size_t i = 0; i < fa.size(); ++i) {
    const std::complex<float> x(fa[i].r, fa[i].i), y(fb[i].r, fb[i].i);
    const auto z = x * y;
    fa[i].r = z.real();
    fa[i].i = z.imag();
  }
  kiss_fftri(inverse, fa.data(), c.data());
  kiss_fftr_free(forward);
  kiss_fftr_free(inverse);

  // c[k] is the dot product of the needle with the haystack from index k - (m - 1) on.
  std::vector<double> hay_prefix(n + 1, 0.0), needle_prefix(m + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) hay_prefix[i + 1] = hay_prefix[i] + double(haystack[i]) * haystack[i];
  for (std::size_t i = 0; i < m; ++i) needle_prefix[i + 1] = needle_prefix[i] + double(needle[i]) * needle[i];
  const double needle_energy = needle_prefix[m];
  if (needle_energy <= 0) return {};
  Alignment best;
  for (std::size_t k = 0; k + 1 < n + m; ++k) {
    const auto lag = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(m - 1);
    // The needle's samples [from, to) lie over haystack samples [lag + from, lag + to).
    const std::size_t from = lag < 0 ? static_cast<std::size_t>(-lag) : 0;
    const std::size_t to = std::min<std::size_t>(m, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) - lag));
    const double needle_part = needle_prefix[to] - needle_prefix[from];
    if (needle_part < min_energy_share * needle_energy) continue;
    const double window = hay_prefix[lag + to] - hay_prefix[lag + from];
    if (window < 1e-9 * double(to - from)) continue;
    const double r = double(c[k]) / double(size) / std::sqrt(window * needle_part);
    if (r > best.correlation) best = {r, lag};
  }
  return best;
}

// The highest normalised cross-correlation of `needle` in `haystack` (best_alignment).
inline double peak_correlation(const std::vector<float>& haystack, const std::vector<float>& needle) {
  return best_alignment(haystack, needle).correlation;
}

// Takes everything that arrives in `ring` during `duration`.
inline std::vector<float> drain_ring(runtime::SampleRing& ring, std::chrono::milliseconds duration) {
  std::vector<float> out;
  std::vector<float> chunk(4096);
  const auto end = std::chrono::steady_clock::now() + duration;
  while (true) {
    while (const std::size_t n = ring.pop(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    if (std::chrono::steady_clock::now() >= end) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until `ring` holds at least one sample (discarding what came); false after `limit`.
inline bool wait_for_samples(runtime::SampleRing& ring, std::chrono::milliseconds limit) {
  std::vector<float> chunk(4096);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ring.pop(chunk) > 0) {
      while (ring.pop(chunk) > 0) {
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A test suite that shares one private daemon among its tests: started once before the
// first test, stopped after the last. Tests skip only when pulseaudio is not installed;
// a daemon that would not start fails them with its reason. Each fixture that derives
// from it (Self) gets a daemon of its own.
template <class Self>
class PulseDaemonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PulseDaemon::available()) return;
    auto d = PulseDaemon::start();
    if (d) daemon_ = std::move(*d);
    else start_error_ = d.error();
  }
  static void TearDownTestSuite() { daemon_.reset(); }
  void SetUp() override {
    if (!PulseDaemon::available()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_) << start_error_;
  }

  static inline std::unique_ptr<PulseDaemon> daemon_;
  static inline std::string start_error_;
};

}  // namespace orvane::test
