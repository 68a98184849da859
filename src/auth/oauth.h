// What the Google and Apple sign-ins share: PKCE and nonce values, reading a callback
// address, and the loopback listener that receives the browser's redirect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orvane::auth {

// A PKCE code verifier: 32 random bytes as unpadded Base64url (43 characters).
std::string pkce_verifier();
// The S256 challenge of a verifier: its SHA-256 as unpadded Base64url.
std::string pkce_challenge(std::string_view verifier);
// (raw nonce, lower-hex SHA-256 of the raw nonce): the raw one goes to Firebase, the
// hashed one to the identity provider.
std::pair<std::string, std::string> apple_nonce_pair();

// The value of the first `key=` piece of a query, percent-decoded ("+" stays "+"; a "%"
// without two hex digits stays as it is); invalid UTF-8 gives an empty text. None when
// the query is missing or has no such piece.
std::optional<std::string> oauth_query_param(std::optional<std::string_view> query, std::string_view key);

// An absolute URL's query (without "?"), none when it has none; the fragment is never
// part of it. The error is the URL parser's text.
std::expected<std::optional<std::string>, std::string> callback_query(std::string_view url);

// The path a sign-in's loopback address brings the browser back to: the listener's
// bare origin, so the root.
inline constexpr std::string_view kCallbackPath = "/";

// The path of a request target ("/cb" of "/cb?x=1") and its query (none without "?").
std::string_view target_path(std::string_view target);
std::optional<std::string_view> target_query(std::string_view target);

// Opens a URL in the user's browser.
using OpenBrowser = std::function<std::expected<void, std::string>(const std::string& url)>;

class LoopbackListener;

// The sign-ins that wait for the browser now. When the page gives up on a sign-in it
// cancels them: each wait ends at once and its port closes, instead of holding both for
// the whole time-out.
class BrowserWaits {
 public:
  void cancel_all();

  // Keeps `listener` cancellable for the life of the registration; a null `waits` makes
  // it a no-op.
  class Registration {
   public:
    Registration(BrowserWaits* waits, LoopbackListener* listener);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    BrowserWaits* waits_;
    LoopbackListener* listener_;
  };

 private:
  std::mutex mutex_;
  std::vector<LoopbackListener*> waiting_;
};

// How long a sign-in waits for the browser to come back, and where a cancel reaches it.
struct OAuthOptions {
  std::chrono::milliseconds callback_timeout{std::chrono::seconds(300)};
  BrowserWaits* waits = nullptr;
};

// Reads the `state` of a callback from its query, decoded as the provider's answer is;
// none when it carries none.
using StateReader = std::function<std::optional<std::string>(std::optional<std::string_view> query)>;

// An HTTP listener on 127.0.0.1, on a port the system chooses, for one sign-in attempt.
// It takes only a request to the callback path whose state is the attempt's, an error
// callback too, so that no other program can end the attempt: the first such request is
// answered with a page saying "Please return to the app." and its address
// ("http://127.0.0.1:<port>" + path and query) is delivered once; every other request,
// and every one before expect_state(), is answered 404 and otherwise ignored. The port
// closes when the listener is destroyed, so a finished, failed or timed-out attempt
// leaves nothing listening.
class LoopbackListener {
 public:
  // The error is the system's reason for not binding.
  static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(StateReader read_state);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // The state the attempt's callback carries (never empty).
  void expect_state(std::string state);

  // The delivered address, or none when `timeout` passes or cancel() comes first.
  std::optional<std::string> wait(std::chrono::milliseconds timeout);
  // Ends a wait now (and every later one) without an address.
  void cancel();
  bool cancelled();

 private:
  LoopbackListener() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  StateReader read_state_;
  std::string state_;
  std::mutex mutex_;
  std::condition_variable delivered_cv_;
  std::optional<std::string> delivered_;
  bool cancelled_ = false;
};

}  // namespace orvane::auth
