// One test's transcription world: an application handle on a fresh data folder with its
// database, a fake backend whose transcription endpoint the test scripts, a stored
// session, real speech from the shared test data, and a clock whose sleeps return at
// once (the cloud client's retry delays and rate-limit waits cost no time).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/transcription_wait.h"
#include "auth/auth_fixture.h"
#include "auth/session_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "fakes/fake_server.h"
#include "json/value.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/fixture_files.h"
#include "transcribe/archive.h"
#include "transcribe/job.h"

namespace orvane::test {

using namespace std::chrono_literals;

inline constexpr const char* kTranscribePath = "/backend/v1/transcribe";
inline constexpr std::int64_t kT0 = 1'700'000'000'000;
inline const FixtureFile kVadModel{"ggml-silero-v5.1.2.bin"};

// Wall time moves one millisecond per reading; sleeps end at once unless stopped.
class InstantClock final : public runtime::Clock {
 public:
  std::int64_t now_unix_ms() const override { return now_.fetch_add(1); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::steady_clock::duration, std::stop_token stop) override {
    return !stop.stop_requested();
  }

 private:
  mutable std::atomic<std::int64_t> now_{kT0};
};

// A page channel that keeps every message and lets a test wait for one.
class PageChannel : public ipc::Channel {
 public:
  void send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
    cv_.notify_all();
  }
  std::vector<json::Value> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& m : messages_) out.push_back(json::parse_value(m).value());
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.at("type").get<std::string>());
    return out;
  }
  std::vector<json::Value> of_type(std::string_view type) const {
    std::vector<json::Value> out;
    for (const auto& m : messages())
      if (m.at("type") == type) out.push_back(m);
    return out;
  }
  // Waits until a message of `type` has arrived.
  bool wait_for(std::string_view type, std::chrono::milliseconds limit = kTranscriptionWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::ranges::any_of(messages_, [&](const std::string& m) {
        return json::parse_value(m).value().at("type") == type;
      });
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// The shared 11 s speech sample (16-bit PCM) as floats.
inline const std::vector<float>& speech_sample() {
  static const std::vector<float> samples = [] {
    const std::string bytes = require_fixture("jfk.wav");
    std::vector<float> out;
    const std::size_t data = bytes.find("data");
    if (data == std::string::npos) return out;
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + data + 4, 4);
    const std::size_t begin = data + 8;
    size = static_cast<std::uint32_t>(std::min<std::size_t>(size, bytes.size() - begin));
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + begin + i, 2);
      out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
  }();
  return samples;
}

// `seconds` of silence with the speech sample placed at each of `speech_at` (seconds),
// cut to its first `speech_seconds` when that is given.
inline std::vector<float> track_with_speech(double seconds, const std::vector<double>& speech_at,
                                            std::optional<double> speech_seconds = std::nullopt) {
  std::vector<float> track(static_cast<std::size_t>(seconds * 16000), 0.0f);
  const auto& speech = speech_sample();
  const std::size_t length =
      speech_seconds ? std::min(speech.size(), static_cast<std::size_t>(*speech_seconds * 16000)) : speech.size();
  for (double at : speech_at) {
    const auto start = static_cast<std::size_t>(at * 16000);
    for (std::size_t i = 0; i < length && start + i < track.size(); ++i) track[start + i] = speech[i];
  }
  return track;
}

struct TranscriptionFixture : ::testing::Test {
  AuthFixture auth;
  InstantClock clock;
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 4, .blocking_threads = 2}};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(data_dir());
               }};
  std::shared_ptr<PageChannel> page = std::make_shared<PageChannel>();
  std::atomic<int> answered{0};
  std::atomic<int> answer_limit{1'000'000};  // uploads after this many are refused (503)
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  void SetUp() override {
    std::filesystem::create_directories(data_dir());
    auto pool = db::open_database(auth.dir.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    app.pool.store(*pool);
    app.session_file = auth.session;
    app.addresses = auth.addresses;
    ASSERT_TRUE(auth::save_session_file(auth.session, {"id-1", "rt-1", "uid-1"}).has_value());
  }
  void TearDown() override { rt.shutdown(); }

  std::filesystem::path data_dir() const { return auth.dir / "data"; }
  std::filesystem::path recordings() const { return data_dir() / "recordings"; }
  std::filesystem::path wav(const std::string& meeting_id, const std::string& track) const {
    return recordings() / (meeting_id + "_" + track + ".wav");
  }
  std::shared_ptr<db::Pool> pool() { return app.pool.load(); }

  // The backend transcribes every chunk as one segment over its whole length, with words
  // no other chunk uses (so that no filter and no echo test takes it for a repeat).
  // Two segments, [0, 3 s) and [5 s, 50 s) of the chunk, so that a test sees what the
  // overlap trim keeps. (The fake does not see the uploaded audio: multipart bodies are
  // not recorded.)
  void backend_answers() {
    auth.server.on("POST", kTranscribePath, [this](const fakes::RecordedRequest&) {
      const int n = ++answered;
      if (n > answer_limit) return fakes::FakeReply{503, "busy"};
      const int now = ++in_flight;
      for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(20ms);  // lets concurrent uploads overlap
      --in_flight;
      const std::string w = std::to_string(n);
      return fakes::FakeReply{200, R"({"segments":[{"start":0.0,"end":3.0,"text":"alpha)" + w + " bravo" + w +
                                       " charlie" + w + " delta" + w +
                                       R"("},{"start":5.0,"end":50.0,"text":"echo)" + w + " foxtrot" + w + " golf" +
                                       w + " hotel" + w + R"("}],"duration":50.0})"};
    });
  }
  // The backend refuses every chunk at once (at capacity): the chunks go to local inference.
  void backend_at_capacity() { auth.server.reply("POST", kTranscribePath, fakes::FakeReply{503, "busy"}); }
  std::size_t uploads() const { return auth.server.requests("POST", kTranscribePath).size(); }

  void add_meeting(const std::string& id) {
    auto lease = pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(db::execute(**lease, "INSERT INTO meetings (id, started_at, status) VALUES (?, ?, 'done')", id, kT0));
  }
  void write_tracks(const std::string& id, const std::vector<float>& mic, const std::vector<float>& sys) {
    std::filesystem::create_directories(recordings());
    ASSERT_TRUE(transcribe::write_wav_16k(wav(id, "mic"), mic));
    ASSERT_TRUE(transcribe::write_wav_16k(wav(id, "sys"), sys));
  }

  transcribe::JobContext context(const std::string& meeting_id, std::optional<std::string> job_id = std::nullopt,
                                 bool with_channel = true) {
    return transcribe::JobContext{.app = app,
                                  .mic_wav_path = wav(meeting_id, "mic"),
                                  .sys_wav_path = wav(meeting_id, "sys"),
                                  .meeting_id = meeting_id,
                                  .whisper_model_path = data_dir() / "models" / "ggml-small.en-q5_1.bin",
                                  .vad_model_path = kVadModel,
                                  .language = "auto",
                                  .device_id = "dev-1",
                                  .recordings_dir = recordings(),
                                  .job_id = std::move(job_id),
                                  .pool = pool(),
                                  .on_capture = with_channel ? page : nullptr,
                                  .meeting_claim = nullptr,
                                  .stop = {},
                                  .account = std::nullopt};
  }

  std::int64_t count(std::string_view sql) {
    auto lease = pool()->acquire();
    return db::query_one(**lease, sql, [](db::Statement& s) { return s.int64(0); }).value_or(-1);
  }
  std::optional<std::string> text(std::string_view sql) {
    auto lease = pool()->acquire();
    auto r = db::query_optional(**lease, sql, [](db::Statement& s) { return s.opt_text(0); });
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  // Waits until no job of the meeting is 'processing' any more: a job announces its
  // transcript before it has placed its archives and removed the WAV files.
  bool jobs_ended(const std::string& meeting_id, std::chrono::milliseconds limit = kTranscriptionWait) {
    const std::string sql =
        "SELECT COUNT(*) FROM transcription_jobs WHERE status = 'processing' AND meeting_id = '" + meeting_id + "'";
    for (auto until = std::chrono::steady_clock::now() + limit; count(sql) != 0;) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void exec(std::string_view sql) {
    auto lease = pool()->acquire();
    ASSERT_TRUE((*lease)->exec(sql)) << sql;
  }
};

}  // namespace orvane::test
