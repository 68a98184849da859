// orvane_capture_test: records both tracks of the recorder for 30 seconds into
// test_output_mic.wav and test_output_sys.wav in the working directory, through the same
// capture start and mixer as the desktop program, so a developer can hear what the
// recorder makes of this machine. No window, database, network or setting file is
// touched; command-line arguments are ignored.
//
// ORVANE_CAPTURE_TEST_SECONDS (a whole number from 1 to 3600) shortens or lengthens the
// run, so automated checks need not wait the full 30 seconds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/mixer.h"
#include "capture/pipeline.h"
#include "runtime/bounded.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/watch.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace {

using namespace orvane;

constexpr std::int64_t kDefaultSeconds = 30;
constexpr std::size_t kErrorCapacity = 8;
constexpr int kFailureExit = 101;

std::int64_t recording_seconds() {
  const char* text = std::getenv("ORVANE_CAPTURE_TEST_SECONDS");
  if (!text || !*text) return kDefaultSeconds;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || n < 1 || n > 3600) return kDefaultSeconds;
  return n;
}

int run() {
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    util::log_line(std::string("[capture-test] cannot build the asynchronous runtime: ") + e.what());
    return kFailureExit;
  }

  auto [errors_tx, errors_rx] = runtime::bounded<capture::CaptureErrorMsg>(kErrorCapacity);
  auto pipeline = capture::start_capture(std::move(errors_tx));
  if (!pipeline) {
    util::log_line("Failed to start capture pipeline \u2014 ensure screen recording permission is granted: " +
                   util::debug_quoted(pipeline.error()));
    return kFailureExit;
  }

  auto [levels_tx, levels_rx] = runtime::watch(capture::AudioLevels{0.0f, 0.0f});
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  const std::filesystem::path mic_path = "test_output_mic.wav";
  const std::filesystem::path sys_path = "test_output_sys.wav";
  const std::int64_t seconds = recording_seconds();

  util::log_line("[capture-test] Recording " + std::to_string(seconds) + " seconds \u2192 mic:" +
                 mic_path.string() + " sys:" + sys_path.string());

  std::thread mixer;
  try {
    mixer = std::thread([sys = pipeline->sys_consumer, mic = pipeline->mic_consumer,
                         mic_rate = pipeline->mic_sample_rate, sys_rate = pipeline->sys_sample_rate,
                         levels = std::move(levels_tx), stop = std::move(stop_rx), mic_path,
                         sys_path]() mutable {
      auto paused = std::make_shared<std::atomic<bool>>(false);
      capture::run_mixer(std::move(sys), std::move(mic), mic_rate, sys_rate, std::move(levels), mic_path,
                         sys_path, std::move(stop), std::move(paused));
    });
  } catch (const std::system_error& e) {
    util::log_line(std::string("[capture-test] cannot start the mixer thread: ") + e.what());
    pipeline->loopback.reset();
    pipeline->mic_stream.reset();
    return kFailureExit;
  }

  runtime::sleep_for(std::chrono::seconds(seconds));
  (void)stop_tx.send(std::monostate{});  // the mixer may have ended already
  mixer.join();

  util::log_line("[capture-test] Done: " + mic_path.string() + " and " + sys_path.string() + " each hold about " +
                 std::to_string(seconds) + " s of 16 kHz mono 32-bit float PCM.");

  // Released in this order: the level receiver, system-audio capture (its thread joined),
  // the microphone stream, the shared counters, the unread capture errors.
  { auto gone = std::move(levels_rx); }
  pipeline->loopback.reset();
  pipeline->mic_stream.reset();
  pipeline->last_buffer_ms.reset();
  pipeline->mic_lost.reset();
  pipeline->sck_lost.reset();
  { auto gone = std::move(errors_rx); }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    util::log_line(std::string("[capture-test] failed: ") + e.what());
  } catch (...) {
    util::log_line("[capture-test] failed");
  }
  return kFailureExit;
}
