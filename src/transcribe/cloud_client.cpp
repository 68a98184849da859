/*
 * Sends one chunk of a track to the backend for transcription and tells the caller to use the
 * segments, run the chunk locally or stop. The chunk takes a semaphore permit, is copied out of
 * the track, encoded and posted as a form, in a loop that retries or waits by the kind of error.
 * Each attempt reads the session file again, which is how a refreshed token reaches it. A 401
 * leads to a refresh, serialised by a lock that chunks can share, and a second upload. The account
 * is compared before each post and after each upload, so results for a former account are dropped.
 */
#include "transcribe/cloud_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include "net/curl_error.h"
#include "net/http.h"
#include "net/transfer.h"
#include "records/cloud_transcription.h"
#include "transcribe/job.h"
#include "transcribe/ogg_opus.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/unicode.h"

namespace orvane::transcribe {
namespace {

// ---- One multipart POST through a client of its own ----------------------------------
// The process-wide net::Client has no multipart support and its connection cache is
// shared; each upload attempt makes its own easy handle instead, so nothing is reused
// between attempts or chunks.

struct UploadAnswer {
  int status = 0;
  std::optional<std::string> retry_after;  // the raw "Retry-After" value, when sent
  std::string body;
  std::optional<net::Failure> body_error;  // the head arrived but the body broke off
};

// libcurl takes a return value other than the offered size as a write error and aborts the
// transfer, so the full count is returned.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Streams the encoded chunk into the form without copying it for every attempt.
struct FileSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  static std::size_t read(char* out, std::size_t size, std::size_t n, void* self) {
    // At the end of the bytes count is 0, which libcurl reads as the end of the part.
    auto* s = static_cast<FileSource*>(self);
    const std::size_t count = std::min(size * n, s->bytes.size() - s->at);
    std::memcpy(out, s->bytes.data() + s->at, count);
    s->at += count;
    return count;
  }
  static int seek(void* self, curl_off_t offset, int origin) {
    // libcurl rewinds the part when it has to send the body again, for example after a redirect
    // that keeps the POST. An offset equal to the size is accepted and makes the next read return
    // 0.
    auto* s = static_cast<FileSource*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > s->bytes.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    s->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// The kind decides what happens next: attempt() turns cancelled into an error that is not retried,
// and the other kinds into a network error, which is.
net::FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return net::FailureKind::timeout;
    case CURLE_ABORTED_BY_CALLBACK: return net::FailureKind::cancelled;
    case CURLE_TOO_MANY_REDIRECTS: return net::FailureKind::redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY: return net::FailureKind::builder;
    default: return net::FailureKind::send;
  }
}

// Gives a Failure when no usable response head came, and an UploadAnswer otherwise, whatever its
// status. A body that broke off is reported inside the answer, so that the caller can still act on
// a 401 or 429.
std::expected<UploadAnswer, net::Failure> post_form(const std::string& url, const std::string& id_token,
                                                    std::span<const std::uint8_t> ogg, const std::string& meeting_id,
                                                    const std::string& language, std::chrono::milliseconds timeout) {
  net::init_curl();
  const net::Failure out_of_memory{net::FailureKind::builder, "out of memory"};
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(out_of_memory);
  curl_mime* mime = curl_mime_init(easy);
  curl_slist* headers = nullptr;
  // mime and headers are held by reference because headers is still null here and changes as lines
  // are appended; the destructor has to see the final values. It runs on every return below, and
  // the form is freed before the handle it was made from.
  struct Cleanup {
    CURL* easy;
    curl_mime*& mime;
    curl_slist*& headers;
    ~Cleanup() {
      curl_mime_free(mime);
      curl_slist_free_all(headers);
      curl_easy_cleanup(easy);
    }
  } cleanup{easy, mime, headers};
  if (mime == nullptr) return std::unexpected(out_of_memory);

  // libcurl keeps only a pointer to this object and reads through it during the transfer, so it
  // has to stay alive until perform_transfer has returned.
  FileSource source{ogg};
  bool built = true;
  curl_mimepart* file = curl_mime_addpart(mime);
  // The chain stops at the first failure, so a null part is never passed on. Any failure while
  // building the form clears built, and all of them are reported as out of memory.
  built &= file != nullptr &&
           curl_mime_name(file, "file") == CURLE_OK &&
           curl_mime_data_cb(file, static_cast<curl_off_t>(ogg.size()), &FileSource::read, &FileSource::seek,
                             nullptr, &source) == CURLE_OK &&
           curl_mime_filename(file, "audio.ogg") == CURLE_OK && curl_mime_type(file, "audio/ogg") == CURLE_OK;
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"meeting_id", meeting_id},
                                    std::pair<const char*, const std::string&>{"language", language}}) {
    curl_mimepart* part = curl_mime_addpart(mime);
    built &= part != nullptr && curl_mime_name(part, name) == CURLE_OK &&
             curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
  }
  // The line with nothing after "Expect:" keeps libcurl from adding "Expect: 100-continue" and
  // waiting for the server's go-ahead before it sends the body.
  for (const std::string& line : {"Authorization: Bearer " + id_token, std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    built &= next != nullptr;
    // On failure curl_slist_append returns null and leaves the old list alone; keeping the old
    // head lets Cleanup free it.
    if (next != nullptr) headers = next;
  }
  if (!built) return std::unexpected(out_of_memory);

  char error[CURL_ERROR_SIZE] = {};
  UploadAnswer answer;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  const CURLcode code = net::perform_transfer(easy);
  // The status stays 0 when no response was received, which separates a failed send from an answer
  // that broke off later.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::optional<net::Failure> failure;
  if (code != CURLE_OK) {
    std::string detail = net::curl_failure_text(error, code);
    failure = net::Failure{kind_of(code), std::move(detail)};
    // A given-up upload is given up whatever of the answer came.
    if (status == 0 || failure->kind == net::FailureKind::cancelled) return std::unexpected(*std::move(failure));
    // A status has arrived, so what failed is the reading of the answer: kind_of's default of send
    // would be wrong here, and only the timeout is kept apart.
    failure->kind = code == CURLE_OPERATION_TIMEDOUT ? net::FailureKind::timeout : net::FailureKind::body;
  }
  answer.status = static_cast<int>(status);
  curl_header* header = nullptr;
  // Index 0 takes the first header of that name, and request -1 looks at the last response, so a
  // value sent with an earlier redirect is not used.
  if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header != nullptr) {
    answer.retry_after = std::string(header->value);
  }
  if (failure) {
    // The part that did arrive is dropped so that nobody parses half an answer; body_error tells
    // why the body is empty.
    answer.body.clear();
    answer.body_error = std::move(failure);
  }
  return answer;
}

// A "Retry-After" value counts only as a whole number of seconds: visible ASCII (and
// tabs), an optional "+", decimal digits, no overflow. HTTP dates and anything else are
// ignored.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars reports a number too large for 64 bits, such as twenty nines, through ec; it then
  // counts as no value instead of a wrapped one.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

// One attempt: the session read anew, a new client, the form, the answer mapped.
std::expected<std::vector<records::CloudSegment>, CloudError> attempt(const CloudEnv& env,
                                                                       std::span<const std::uint8_t> ogg,
                                                                       const std::string& meeting_id,
                                                                       const std::string& language) {
  auto session = auth::load_session_file(env.auth.session);  // logs what it found
  // An unreadable session file becomes a network error and is retried, while a missing session
  // counts as unauthenticated and leads the caller to a refresh.
  if (!session) return std::unexpected(CloudError::network(session.error()));
  if (!*session) return std::unexpected(CloudError::unauthenticated());
  // Compared after the session is read and before anything is sent, so a token found to belong to
  // another account never goes out with this chunk.
  if (auth::account_moved_on(env.auth.session, env.auth.account)) {
    return std::unexpected(CloudError::account_changed());
  }

  auto answer = post_form(env.auth.addresses.backend + "/v1/transcribe", (*session)->id_token, ogg, meeting_id,
                          language, env.request_timeout);
  // Cancelled is taken out first, because as a network error it would be retried while the program
  // is ending.
  if (!answer && answer.error().kind == net::FailureKind::cancelled) return std::unexpected(CloudError::cancelled());
  if (!answer) return std::unexpected(CloudError::network(answer.error().text()));

  switch (answer->status) {
    case 200: {
      // A 200 whose body broke off or does not parse becomes a server error, so the chunk is
      // uploaded again.
      if (answer->body_error) return std::unexpected(CloudError::server("parse: " + answer->body_error->text()));
      auto body = records::read_body_text(answer->body);
      if (!body) return std::unexpected(CloudError::server("parse: " + body.error()));
      return records::to_cloud_segments(body->segments);
    }
    case 401: return std::unexpected(CloudError::unauthenticated());
    case 413: return std::unexpected(CloudError::oversize_payload(ogg.size()));
    case 429: {
      std::optional<std::uint64_t> wait;
      if (answer->retry_after) wait = retry_after_seconds(*answer->retry_after);
      // The header wins; the body is asked only when the header gave no usable number and the body
      // arrived whole. With neither, the wait stays empty and upload_chunk gives the chunk up
      // unless its rate-limit waits are already used up.
      if (!wait && !answer->body_error) wait = records::retry_after_from_body(answer->body);
      return std::unexpected(CloudError::rate_limited(wait));
    }
    case 503: return std::unexpected(CloudError::at_capacity());
    default:
      return std::unexpected(CloudError::server("status=" + std::to_string(answer->status) +
                                                " body=" + util::body_for_text(util::to_valid_utf8(answer->body))));
  }
}

std::expected<std::vector<std::uint8_t>, CloudError> encode_on_blocking_pool(const CloudEnv& env,
                                                                              std::vector<float> samples) {
  OggEncoder encoder = env.encode ? env.encode : OggEncoder([](std::span<const float> s) { return encode_ogg_opus(s); });
  using Encoded = std::expected<std::vector<std::uint8_t>, std::string>;
  // The task owns the encoder and the samples, because recv can return on a stop request while the
  // encoding is still running.
  auto done = env.runtime.spawn_blocking([encoder = std::move(encoder), samples = std::move(samples)]() -> Encoded {
    try {
      return encoder(samples);
    } catch (const std::exception& e) {
      // An exception is turned into an error text here, so it reaches the waiting side as a result
      // and does not escape from the pool's task.
      return std::unexpected(std::string("encoder failed: ") + e.what());
    }
  });
  auto encoded = done.recv(env.stop);
  // Two layers of failure: the outer one means no result came back from the task, the inner one
  // below that the encoder refused the samples.
  if (!encoded) {
    return std::unexpected(CloudError::server(std::string("encode_join: ") +
                                              (encoded.error() == runtime::RecvError::stopped
                                                   ? "cancelled"
                                                   : "the encoding task ended without a result")));
  }
  if (!*encoded) return std::unexpected(CloudError::server(encoded->error()));
  return *std::move(*encoded);
}

}  // namespace

std::string optional_seconds_text(std::optional<std::uint64_t> seconds) {
  return seconds ? std::to_string(*seconds) : std::string("none");
}

std::string CloudError::display() const {
  switch (kind) {
    case Kind::unauthenticated: return "unauthenticated";
    case Kind::rate_limited: return "rate_limited (retry_after=" + optional_seconds_text(retry_after_s) + ")";
    case Kind::at_capacity: return "at_capacity";
    case Kind::oversize_payload: return "oversize_payload (" + std::to_string(size) + " bytes)";
    case Kind::network: return "network_error: " + text;
    case Kind::server: return "server_error: " + text;
    case Kind::account_changed: return "account_changed";
    case Kind::cancelled: return "cancelled";
  }
  return "server_error: " + text;
}

// Encodes once and sends the same bytes on each attempt. Two budgets limit the loop: kRetryDelays
// for network and server errors, kMaxRateLimitWaits for waits the server asked for. With N delays
// and W waits there are at most 1 + N + W attempts. Encoding errors and oversize streams return
// before the loop and are not retried.
std::expected<std::vector<records::CloudSegment>, CloudError> upload_chunk(const CloudEnv& env,
                                                                            std::vector<float> samples,
                                                                            const std::string& meeting_id,
                                                                            const std::string& language) {
  auto ogg = encode_on_blocking_pool(env, std::move(samples));
  if (!ogg) return std::unexpected(ogg.error());
  if (ogg->size() > kMaxUploadBytes) return std::unexpected(CloudError::oversize_payload(ogg->size()));

  std::size_t retries = 0;
  std::size_t rate_waits = 0;
  for (;;) {
    auto result = attempt(env, *ogg, meeting_id, language);
    if (result) return result;
    CloudError error = std::move(result).error();

    bool retry = false;
    switch (error.kind) {
      case CloudError::Kind::network:
      case CloudError::Kind::server: retry = true; break;
      case CloudError::Kind::rate_limited:
        // Once the waits are used up, a further 429 is treated like a server error and spends the
        // ordinary delays, whatever Retry-After it carries.
        if (rate_waits >= kMaxRateLimitWaits) {
          retry = true;
          break;
        }
        // A wait equal to the cap is still accepted. A longer one, or none given, ends the upload
        // at once so that the chunk can run locally.
        if (error.retry_after_s && *error.retry_after_s <= kMaxRateLimitWaitS) {
          const std::uint64_t wait = *error.retry_after_s;
          util::log_line("[transcribe/cloud] chunk rate-limited — waiting " + std::to_string(wait) +
                         "s per Retry-After (cap " + std::to_string(kMaxRateLimitWaitS) + "s)");
          // When the sleep is cut short, the caller gets the error of the last attempt, not a
          // cancelled one.
          if (!env.clock.sleep_for(std::chrono::seconds(wait), env.stop)) return std::unexpected(error);
          ++rate_waits;
          // Goes round without touching retries, so a wait asked for by the server does not use up
          // an ordinary retry.
          continue;
        }
        util::log_line("[transcribe/cloud] chunk rate-limited — Retry-After " +
                       optional_seconds_text(error.retry_after_s) + " exceeds " +
                       std::to_string(kMaxRateLimitWaitS) + "s cap, falling back to local");
        return std::unexpected(error);
      case CloudError::Kind::unauthenticated:
      case CloudError::Kind::account_changed:
      case CloudError::Kind::cancelled:
      case CloudError::Kind::at_capacity:
      case CloudError::Kind::oversize_payload: return std::unexpected(error);
    }
    // retries is also the index into kRetryDelays, so this check has to come before the lookup
    // below.
    if (!retry || retries >= std::size(kRetryDelays)) return std::unexpected(error);
    const std::chrono::seconds delay = kRetryDelays[retries];
    util::log_line("[transcribe/cloud] chunk upload failed (" + error.display() + ") — retry " +
                   std::to_string(retries + 1) + " in " + std::to_string(delay.count()) + "s");
    if (!env.clock.sleep_for(delay, env.stop)) return std::unexpected(error);
    ++retries;
  }
}

ChunkSemaphore::Permit::~Permit() {
  // A permit without an owner gives nothing back.
  if (owner_ != nullptr) owner_->release();
}

// Blocks until a permit is free, the semaphore is closed or stop is requested. The permit returns
// its slot through a plain pointer, so the semaphore has to outlive it.
std::expected<ChunkSemaphore::Permit, std::string> ChunkSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool ready = cv_.wait(lock, stop, [this] { return closed_ || available_ > 0; });
  // wait returns the value of the predicate, so false means stopped with nothing to take. If a
  // permit is free at that moment, it is still handed out despite the stop.
  if (!ready) return std::unexpected(std::string("wait cancelled"));
  // Tested before the count is lowered: after close() nobody gets a permit, even when some are
  // free. Permits already held stay valid and are returned as usual.
  if (closed_) return std::unexpected(std::string("semaphore closed"));
  --available_;
  return Permit(this);
}

void ChunkSemaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Every waiter has to wake and fail, whereas release() frees one slot and needs to wake only
  // one.
  cv_.notify_all();
}

void ChunkSemaphore::release() {
  std::lock_guard lock(mutex_);
  ++available_;
  cv_.notify_one();
}

// There are three outcomes: segments, an empty optional that means run this chunk locally, and an
// error that means the chunk is not to be run locally either. The permit is held until return,
// through the refresh and the second upload, so waiting chunks do not start in between.
CloudChunkResult transcribe_chunk_cloud(const CloudEnv& env, CloudChunk chunk) {
  if (!chunk.semaphore || !chunk.track) return std::unexpected(std::string("sem closed: no semaphore or track"));
  auto permit = chunk.semaphore->acquire(env.stop);
  if (!permit) return std::unexpected("sem closed: " + permit.error());

  // The plan keeps first <= end <= length; a bad range becomes an empty chunk (which the
  // encoder refuses) rather than a read outside the track.
  const std::vector<float>& track = *chunk.track;
  // end is limited first and first then by end, so first <= end holds: for a track of 800 samples,
  // first 900 and end 1000 both become 800.
  const std::size_t end = std::min(chunk.end, track.size());
  const std::size_t first = std::min(chunk.first, end);
  // A lambda because upload_chunk consumes its samples; the second upload after a refresh needs a
  // fresh copy.
  const auto copy = [&] {
    return std::vector<float>(track.begin() + static_cast<std::ptrdiff_t>(first),
                              track.begin() + static_cast<std::ptrdiff_t>(end));
  };

  const auto account_changed = [&] {
    if (!auth::account_moved_on(env.auth.session, env.auth.account)) return false;
    util::log_line("[transcribe/worker] account changed during the transcription of meeting " + chunk.meeting_id +
                   " \xE2\x80\x94 nothing more is sent or stored");
    return true;
  };
  // The program is ending and gave the upload up: the chunk is neither sent nor run
  // locally now, and the job is left as a crash would leave it.
  const auto given_up = [&] {
    util::log_line("[transcribe/worker] chunk upload of meeting " + chunk.meeting_id +
                   " given up: the program is ending");
    return std::unexpected(std::string(kInterrupted));
  };

  // A chunk whose upload would be refused is not encoded first: on a loaded machine the
  // encoding of every chunk left would hold the end of the program up.
  if (net::all_requests_given_up()) return given_up();
  auto result = upload_chunk(env, copy(), chunk.meeting_id, chunk.language);
  // Checked before the result is looked at, so that even a successful transcription is dropped
  // when the account has changed meanwhile.
  if (account_changed()) return std::unexpected(std::string(kAccountChanged));
  if (result) return std::optional(*std::move(result));
  if (result.error().kind == CloudError::Kind::cancelled) return given_up();
  // Only a 401 can be helped by a new token; any other failure left at this point means a local
  // run.
  if (result.error().kind != CloudError::Kind::unauthenticated) {
    util::log_line("[transcribe/worker] chunk cloud failed (" + result.error().display() + ") — will run locally");
    return std::nullopt;
  }

  // Only the first chunk of the job that meets a 401 refreshes; the others wait here and
  // retry with the session file that refresh wrote.
  auto lock_owner = chunk.session_refresh_lock ? chunk.session_refresh_lock : std::make_shared<SessionRefreshLock>();
  {
    // Held during the whole refresh, so chunks that share the lock wait for its outcome, and
    // released before the second upload so that those can overlap.
    std::lock_guard lock(lock_owner->mutex);
    if (!lock_owner->refreshed) {
      util::log_line("[transcribe/worker] cloud 401 — refreshing session once");
      auto refreshed = auth::refresh_tokens(env.auth);
      if (account_changed()) return std::unexpected(std::string(kAccountChanged));
      // A refresh given up at program end arrives as an http error recognised only by its text. It
      // must not count as a failed refresh, which would start a local run.
      if (!refreshed && refreshed.error().kind == auth::AuthError::Kind::http &&
          refreshed.error().detail == net::kCancelledText) {
        return given_up();
      }
      if (!refreshed) {
        util::log_line("[transcribe/worker] refresh failed: " + refreshed.error().text());
        return std::nullopt;
      }
      // Set only after success, so a chunk that waited while a refresh failed makes its own
      // attempt.
      lock_owner->refreshed = true;
    }
  }

  // A second 401 does not lead to another refresh; like the other remaining failures it ends in a
  // local run.
  auto again = upload_chunk(env, copy(), chunk.meeting_id, chunk.language);
  if (account_changed()) return std::unexpected(std::string(kAccountChanged));
  if (again) return std::optional(*std::move(again));
  if (again.error().kind == CloudError::Kind::cancelled) return given_up();
  util::log_line("[transcribe/worker] chunk retry after refresh failed: " + again.error().display());
  return std::nullopt;
}

}  // namespace orvane::transcribe
