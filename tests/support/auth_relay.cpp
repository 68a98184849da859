/*
 * Each route registered by the constructor ends in relay(), which counts the call, waits while the
 * mode is stall, then answers with the page or sends the request on and returns the reply. Tests
 * steer it through pass(), stall() and page(), which share mode_ with relay() under mutex_. The
 * mutex is released before anything is sent.
 */
#include "support/auth_relay.h"

#include <chrono>

#include "net/http.h"

namespace orvane::test {
namespace {

const net::Client& client() {
  static const net::Client c(net::ClientOptions{.request_timeout = std::chrono::seconds(30)});
  return c;
}

constexpr const char* kAuthCalls[] = {"/v1/accounts:signUp", "/v1/accounts:signInWithPassword",
                                      "/v1/accounts:signInWithIdp"};

}  // namespace

AuthRelay::AuthRelay(const AuthEmulator& emulator)
    : auth_target_(emulator.auth_base()), token_target_(emulator.token_base()) {
  for (const char* path : kAuthCalls) {
    // A POST to /auth/v1/accounts:signUp goes to auth_target_ plus /v1/accounts:signUp; the /auth
    // prefix is dropped on the way.
    server_.on("POST", std::string("/auth") + path,
               [this, path](const fakes::RecordedRequest& r) { return relay(auth_target_ + path, r); });
  }
  server_.on("POST", "/token/v1/token",
             [this](const fakes::RecordedRequest& r) { return relay(token_target_ + "/v1/token", r); });
}

// Held calls wake and answer 503; the mutex is free again before server_ is destroyed, so its
// threads can leave relay().
AuthRelay::~AuthRelay() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  changed_.notify_all();
}

std::string AuthRelay::auth_base() const { return server_.base_url() + "/auth"; }
std::string AuthRelay::token_base() const { return server_.base_url() + "/token"; }

void AuthRelay::pass() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::pass;
  changed_.notify_all();
}

void AuthRelay::stall() {
  std::lock_guard lock(mutex_);
  // Nobody is notified, since entering stall releases no waiting call.
  mode_ = Mode::stall;
}

void AuthRelay::page(int status, std::string content_type) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::page;
  page_status_ = status;
  page_type_ = std::move(content_type);
  changed_.notify_all();
}

std::size_t AuthRelay::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t AuthRelay::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::vector<int> AuthRelay::relayed() const {
  std::lock_guard lock(mutex_);
  return relayed_;
}

fakes::FakeReply AuthRelay::relay(const std::string& target, const fakes::RecordedRequest& request) {
  {
    std::unique_lock lock(mutex_);
    ++calls_;
    ++held_;
    // Outside stall this returns without giving up the mutex, so held() counts only calls that had
    // to wait.
    changed_.wait(lock, [this] { return closing_ || mode_ != Mode::stall; });
    --held_;
    if (closing_) return fakes::FakeReply{503, ""};
    if (mode_ == Mode::page) return fakes::FakeReply{page_status_, kPortalPage, page_type_};
  }
  net::Request call{.method = "POST", .url = target + (request.query.empty() ? "" : "?" + request.query),
                    .body = request.body};
  if (auto type = request.header("content-type")) call.headers.push_back({"content-type", *type});
  auto answer = client().send(call);
  if (!answer) return fakes::FakeReply{502, ""};
  {
    std::lock_guard lock(mutex_);
    // Statuses are kept in the order the answers came back; a failed send returns 502 and adds
    // none.
    relayed_.push_back(answer->status);
  }
  return fakes::FakeReply{answer->status, answer->body, std::string(answer->header("Content-Type").value_or(""))};
}

}  // namespace orvane::test
