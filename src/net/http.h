// HTTP over libcurl: one request at a time per call, any number of calls at once.
//
// A Client owns a connection cache that every request made through it shares, so calls
// to one host reuse open TLS connections. Failures are values whose text never holds the
// request's address: a Firebase address carries the Web API key in its query, and an
// error text can reach the page, a queue row or the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as it is; set the content type in headers
  // When it fires, the request is given up at once (a stalled server does not hold up
  // shutdown) and fails with FailureKind::cancelled.
  std::stop_token cancel{};
};

// Why a request produced no answer, or why the body of an answer could not be read.
enum class FailureKind {
  send,      // connection, DNS, TLS or transport failure before the answer's head
  timeout,   // the request's time limit passed before the answer's status line arrived
  body_timeout,  // the time limit passed after the status line, while the rest was read
  body,      // the head arrived but the body broke off
  redirect,  // too many redirects, or a redirect to a scheme we do not follow
  builder,   // the request could not be built (malformed address, bad option)
  cancelled,  // the request's cancel token fired
};

// The kind text of FailureKind::cancelled, which begins Failure::text() of such a failure.
inline constexpr std::string_view kCancelledText = "request cancelled";

struct Failure {
  FailureKind kind = FailureKind::send;
  std::string detail;  // libcurl's own description; may name the host, never the path or query
  int status = 0;      // the answer's status when its status line had arrived, else 0

  // "error sending request", "operation timed out", "request or response body error"
  // (also for body_timeout), "error following redirect", "builder error" or "request
  // cancelled".
  std::string_view kind_text() const;
  // kind_text() followed by ": " and the detail when there is one.
  std::string text() const;
};

struct Response {
  int status = 0;
  std::string body;
  // The final answer's header fields in the order received (not those of redirects).
  std::vector<Header> headers{};
  // Set when the answer's head arrived whole but its body did not (the connection closed
  // early, the time limit passed while it was read): `body` is then empty, the status
  // stands. A caller that reads a success body checks this first.
  std::optional<Failure> body_failure{};

  // The first value of a field (name in any case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  // Limit for the whole exchange (connect, send, whole answer); none waits without limit.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Pooled connections idle for longer than this are closed instead of reused.
  std::chrono::seconds max_idle{90};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is an answer, also one whose
  // body breaks off after the head (see Response::body_failure); redirects (http and
  // https only, at most 10) are followed first.
  std::expected<Response, Failure> send(const Request& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  ClientOptions options_;
};

// Initialises libcurl once for the process; every user of libcurl calls it first.
void init_curl();

// Gives up every request of every client that is in flight, and every one sent from now
// on, as its cancel token would (FailureKind::cancelled): the process is ending, and no
// service may hold it up for the length of a time limit. For good.
void cancel_all_requests();

// The process-wide client of backend calls: 60-second request limit, idle connections kept
// 90 seconds. Created on first use; every caller gets the same one.
std::shared_ptr<Client> shared_http_client();

// The standard reason phrase of a status ("Bad Request"), or empty for a code without one.
std::string_view reason_phrase(int status);

// "400 Bad Request", or "599 <unknown status code>" for a code without a phrase.
std::string status_line(int status);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~), as "%XX" with
// upper-case digits.
std::string percent_encode(std::string_view text);

// One path segment made from an identifier: percent-encoded, and "." or ".." encoded as
// "%2E" / "%2E%2E" so that the segment can never climb to another route.
std::string path_segment(std::string_view id);

// An application/x-www-form-urlencoded body: fields in the given order, names and values
// encoded with blanks as "+".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orvane::net
