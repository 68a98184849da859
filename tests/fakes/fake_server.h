// An HTTP server on 127.0.0.1 (a free port) that stands in for Firebase, the OAuth token
// endpoints and the vendor's backend in tests. Each route answers from a script that the
// test sets; every request is recorded so tests can check what was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvane::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", empty when none
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // The first value of a header (name in any case), or none.
  std::optional<std::string> header(std::string name) const;
  // The token of an "authorization: Bearer …" header; the header as it stands when it is
  // of another scheme, and empty when there is none.
  std::string bearer_token() const;
  // A query parameter, percent-decoded; none when absent.
  std::optional<std::string> query_param(const std::string& name) const;
  // A field of an application/x-www-form-urlencoded body, decoded; none when absent.
  std::optional<std::string> form_field(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waits before answering (a stalled server)
  bool cut_body = false;  // announces a longer body than it sends, then drops the connection
  // Sends the status line and headers, then waits this long before the body.
  std::chrono::milliseconds body_delay{0};
  // Further header fields of the answer (a redirect's Location).
  std::vector<std::pair<std::string, std::string>> headers{};
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();
  // Listens on `port` of 127.0.0.1: a server started again where an earlier one was.
  explicit FakeServer(int port);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Every request for method and path goes to `handler`.
  void on(const std::string& method, const std::string& path, FakeHandler handler);
  // Answers with the replies in turn; the last one repeats.
  void script(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  void reply(const std::string& method, const std::string& path, FakeReply reply) {
    script(method, path, {std::move(reply)});
  }

  // Ends every wait of a delayed reply at once (the destructor does so too, so a stalled
  // reply never holds a test's end).
  void release_stalls();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;

 private:
  FakeReply answer(const RecordedRequest& request);
  // Waits `d`, or less when the stalls are released.
  void stall(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes_;
  std::vector<RecordedRequest> requests_;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

// Percent-decoding of a query or form value ("+" as a blank when `plus_is_space`).
std::string url_decode(const std::string& text, bool plus_is_space);

}  // namespace orvane::fakes
