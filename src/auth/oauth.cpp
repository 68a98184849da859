/*
 * Makes the one-time random values of a browser sign-in, picks values out of a callback address,
 * and receives the browser's redirect on a local port. A listener is started first, then given the
 * state to expect; its server threads match each request against that state, and the thread in
 * wait() sleeps until one matches, a cancel arrives or the time runs out. The listener's mutex
 * guards the state, the delivered address and the cancel flag that these threads share.
 * BrowserWaits holds plain pointers to listeners, so a registration has to end before its listener
 * does.
 */
#include "auth/oauth.h"

#include <curl/curl.h>
#include <httplib.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "net/http.h"
#include "util/base64url.h"
#include "util/os_error.h"
#include "util/percent.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/unicode.h"

namespace orvane::auth {
namespace {

std::string random_base64url_32() {
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  return util::base64url_encode(bytes);
}

constexpr std::string_view kReturnPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvane</title></head>"
    "<body><p>Please return to the app.</p></body></html>";

}  // namespace

std::string pkce_verifier() { return random_base64url_32(); }

std::string pkce_challenge(std::string_view verifier) {
  // The hash covers the verifier's Base64url text, not the random bytes behind it, because the
  // provider recomputes it from the text it is sent.
  const util::Sha256Digest digest = util::sha256(verifier);
  return util::base64url_encode(digest);
}

std::pair<std::string, std::string> apple_nonce_pair() {
  std::string raw = random_base64url_32();
  std::string hashed = util::sha256_hex(raw);
  return {std::move(raw), std::move(hashed)};
}

std::optional<std::string> oauth_query_param(std::optional<std::string_view> query, std::string_view key) {
  const std::string_view text = query.value_or(std::string_view());
  std::size_t start = 0;
  // "<=" lets an empty query or a trailing "&" yield one last empty piece, which is skipped. For
  // key "state" in "code=a&state=x", the first piece ends at 6, start becomes 7, and the second
  // piece gives "x".
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    // The key is compared before any decoding. A bare "state" without "=" counts as absent, while
    // "state=" gives an empty text.
    if (eq == std::string_view::npos || piece.substr(0, eq) != key) continue;
    std::string decoded = util::percent_decode(piece.substr(eq + 1), false);
    if (!util::is_valid_utf8(decoded)) return std::string();
    return decoded;
  }
  return std::nullopt;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string_view> target_query(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return target.substr(q + 1);
}

std::expected<std::optional<std::string>, std::string> callback_query(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected("out of memory");
  struct Cleanup {
    CURLU* h;
    ~Cleanup() { curl_url_cleanup(h); }
  } cleanup{handle};
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  char* query = nullptr;
  // Flags of 0 leave percent escapes in place, so an escaped "&" (%26) inside a value cannot split
  // it when the query is cut into pieces later.
  const CURLUcode rc = curl_url_get(handle, CURLUPART_QUERY, &query, 0);
  if (rc == CURLUE_NO_QUERY) return std::optional<std::string>();
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  std::string out(query);
  curl_free(query);
  return std::optional<std::string>(std::move(out));
}

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(StateReader read_state) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  listener->read_state_ = std::move(read_state);
  listener->server_ = std::make_unique<httplib::Server>();
  // The plain pointer stays good when the unique_ptr is moved to the caller, since the object
  // itself does not move, and the destructor joins the server thread before the members go.
  LoopbackListener* self = listener.get();
  // One request per connection: a browser's kept-alive connection would otherwise hold
  // the listener's shutdown for the keep-alive time-out.
  listener->server_->set_keep_alive_max_count(1);
  listener->server_->set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    bool take = false;
    {
      std::lock_guard lock(self->mutex_);
      // Test and delivery happen under one lock, so of two matching requests only the first is
      // taken. The state reader runs under this lock too and must not call back into the listener.
      take = !self->delivered_ && !self->state_.empty() && target_path(req.target) == kCallbackPath &&
             self->read_state_(target_query(req.target)) == self->state_;
      if (take) self->delivered_ = "http://127.0.0.1:" + std::to_string(self->port_) + req.target;
    }
    if (take) {
      self->delivered_cv_.notify_all();
      res.set_content(std::string(kReturnPage), "text/html; charset=utf-8");
    } else {
      res.status = 404;
      res.set_content("Not found", "text/plain");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // Cleared so that a failed bind does not report an error left by an earlier call.
  errno = 0;
  const int port = listener->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    return std::unexpected(err != 0 ? util::os_error_text(err) : std::string("could not listen on 127.0.0.1"));
  }
  listener->port_ = port;
  listener->thread_ = std::thread([server = listener->server_.get()] { server->listen_after_bind(); });
  // stop() is a no-op until the loop runs: wait for it, so the destructor always ends it.
  while (!listener->server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return listener;
}

LoopbackListener::~LoopbackListener() {
  // Stopping comes first because the thread returns only once the server stops. After a failed
  // bind there is no thread to join.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackListener::expect_state(std::string state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::optional<std::string> LoopbackListener::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is also tested before sleeping, so an address or a cancel that came before this
  // call is not missed.
  delivered_cv_.wait_for(lock, timeout, [this] { return delivered_.has_value() || cancelled_; });
  // A cancel wins even when an address has already been delivered.
  if (cancelled_) return std::nullopt;
  return delivered_;
}

void LoopbackListener::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  delivered_cv_.notify_all();
}

bool LoopbackListener::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void BrowserWaits::cancel_all() {
  std::lock_guard lock(mutex_);
  // Each listener's mutex is taken while this one is held; code holding a listener's mutex must
  // therefore never lock this one.
  for (LoopbackListener* listener : waiting_) listener->cancel();
}

BrowserWaits::Registration::Registration(BrowserWaits* waits, LoopbackListener* listener)
    : waits_(waits), listener_(listener) {
  if (!waits_) return;
  std::lock_guard lock(waits_->mutex_);
  waits_->waiting_.push_back(listener_);
}

// Taken out under the lock, so a cancel never reaches a listener that is gone.
BrowserWaits::Registration::~Registration() {
  if (!waits_) return;
  std::lock_guard lock(waits_->mutex_);
  std::erase(waits_->waiting_, listener_);
}

}  // namespace orvane::auth
