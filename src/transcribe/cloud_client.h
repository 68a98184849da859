// The cloud transcription of one planned chunk: the chunk is encoded as Ogg Opus and
// posted as a multipart form to the backend's "/v1/transcribe", with retries after
// transport and server failures, waits that the backend asks for when it is rate
// limiting, and one session refresh per job after a 401. No cloud failure reaches the
// job: a chunk the cloud cannot transcribe is answered with "none" and runs locally. Only
// an upload given up because the program is ending stops the job, which a later start
// resumes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/firebase.h"
#include "records/transcript.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace orvane::transcribe {

inline constexpr std::size_t kMaxUploadBytes = 25'165'824;  // 24 MiB; one byte more is not sent
inline constexpr std::chrono::seconds kUploadTimeout{180};  // the whole exchange of one attempt
inline constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(4),
                                                        std::chrono::seconds(10)};
inline constexpr std::size_t kMaxRateLimitWaits = 5;
inline constexpr std::uint64_t kMaxRateLimitWaitS = 60;
inline constexpr std::size_t kCloudUploadsPerTrack = 4;

// The error of a run whose account changed (a sign-out, another sign-in) while it ran:
// nothing more of the meeting is sent or stored, and the run ends without a word.
inline constexpr std::string_view kAccountChanged = "account changed during the transcription";

// Why an upload gave no segments.
struct CloudError {
  enum class Kind {
    unauthenticated,
    rate_limited,
    at_capacity,
    oversize_payload,
    network,
    server,
    account_changed,
    cancelled,  // given up by net::cancel_all_requests(): the program is ending
  };
  Kind kind = Kind::server;
  std::optional<std::uint64_t> retry_after_s;  // rate_limited: the wait asked for, if usable
  std::uint64_t size = 0;                      // oversize_payload: bytes of the encoded chunk
  std::string text;                            // network, server

  static CloudError unauthenticated() { return make(Kind::unauthenticated); }
  static CloudError rate_limited(std::optional<std::uint64_t> seconds) {
    CloudError e = make(Kind::rate_limited);
    e.retry_after_s = seconds;
    return e;
  }
  static CloudError at_capacity() { return make(Kind::at_capacity); }
  static CloudError oversize_payload(std::uint64_t bytes) {
    CloudError e = make(Kind::oversize_payload);
    e.size = bytes;
    return e;
  }
  static CloudError network(std::string t) { return make(Kind::network, std::move(t)); }
  static CloudError server(std::string t) { return make(Kind::server, std::move(t)); }
  static CloudError account_changed() { return make(Kind::account_changed); }
  static CloudError cancelled() { return make(Kind::cancelled); }

  // "unauthenticated", "rate_limited (retry_after=30)" or "rate_limited (retry_after=none)",
  // "at_capacity", "oversize_payload (N bytes)", "network_error: ...", "server_error: ...",
  // "account_changed" or "cancelled".
  std::string display() const;

  bool operator==(const CloudError&) const = default;

 private:
  static CloudError make(Kind kind, std::string text = {}) {
    CloudError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
};

// An optional wait in seconds as the logs show it: the number, or "none".
std::string optional_seconds_text(std::optional<std::uint64_t> seconds);

// Samples to a complete Ogg Opus stream, or the encoder's error text.
using OggEncoder = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::span<const float>)>;

// What the uploads of a job need.
struct CloudEnv {
  auth::AuthEnv auth;            // session file (read at every attempt, refreshed after a 401), addresses
  runtime::Runtime& runtime;     // encoding runs on its blocking pool
  runtime::Clock& clock;         // retry delays and rate-limit waits sleep on it
  std::stop_token stop{};        // cuts a wait short; the upload then gives up with its last error
  OggEncoder encode{};           // empty: encode_ogg_opus
  std::chrono::milliseconds request_timeout = kUploadTimeout;
};

// Encodes `samples` once and posts them, retrying as the backend's answers allow. The
// segments' times are milliseconds from the start of the chunk.
std::expected<std::vector<records::CloudSegment>, CloudError> upload_chunk(const CloudEnv& env,
                                                                            std::vector<float> samples,
                                                                            const std::string& meeting_id,
                                                                            const std::string& language);

// The counting semaphore of one track's cloud chunks (kCloudUploadsPerTrack permits). A
// permit is released when it goes out of scope; close() makes every waiting and later
// acquire fail.
class ChunkSemaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class ChunkSemaphore;
    explicit Permit(ChunkSemaphore* owner) : owner_(owner) {}
    ChunkSemaphore* owner_;
  };

  explicit ChunkSemaphore(std::size_t permits = kCloudUploadsPerTrack) : available_(permits) {}

  // Waits for a permit: the error is "semaphore closed", or "wait cancelled" on `stop`.
  std::expected<Permit, std::string> acquire(std::stop_token stop = {});
  void close();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t available_;
  bool closed_ = false;
};

// The lock a job's chunk tasks of both tracks share around the one session refresh; the
// flag tells whether a refresh has already succeeded in this job.
struct SessionRefreshLock {
  std::mutex mutex;
  bool refreshed = false;
};

// One cloud chunk of a track: the samples first..end of `track`.
struct CloudChunk {
  std::string meeting_id;
  std::string language;  // "auto" or a language code, sent as it is
  std::shared_ptr<ChunkSemaphore> semaphore;
  std::shared_ptr<const std::vector<float>> track;
  std::shared_ptr<SessionRefreshLock> session_refresh_lock;
  std::size_t first = 0;
  std::size_t end = 0;
};

// The chunk's segments; none when the chunk is to be transcribed locally; an error text
// when no permit could be had ("sem closed: ..."), the account changed (kAccountChanged)
// or the program is ending and gave the upload up (kInterrupted).
using CloudChunkResult = std::expected<std::optional<std::vector<records::CloudSegment>>, std::string>;

// Holds one permit of the chunk's semaphore while it uploads; after a 401 refreshes the
// session under the job's lock (only while no refresh has succeeded in the job) and
// uploads once more. The account is asked after every step that waited.
CloudChunkResult transcribe_chunk_cloud(const CloudEnv& env, CloudChunk chunk);

}  // namespace orvane::transcribe
