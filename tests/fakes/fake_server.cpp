#include "fakes/fake_server.h"

#include <httplib.h>

#include "util/percent.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvane::fakes {
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Splits before decoding, so an encoded "&" stays inside its value: in "q=a%26b&x", q gives "a&b".
// A field without "=", like x, gives an empty string, a missing one std::nullopt, and the first of
// several equal names wins.
std::optional<std::string> find_field(const std::string& text, const std::string& name, bool plus_is_space) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    const std::string key = url_decode(piece.substr(0, eq), plus_is_space);
    if (key == name) return eq == std::string::npos ? std::string() : url_decode(piece.substr(eq + 1), plus_is_space);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string url_decode(const std::string& text, bool plus_is_space) {
  return util::percent_decode(text, plus_is_space);
}

std::optional<std::string> RecordedRequest::header(std::string name) const {
  auto it = headers.find(lower(std::move(name)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string RecordedRequest::bearer_token() const {
  const std::string value = header("authorization").value_or("");
  // A value without the exact "Bearer " prefix comes back whole, and a missing header as an empty
  // string.
  return value.starts_with("Bearer ") ? value.substr(7) : value;
}

std::optional<std::string> RecordedRequest::query_param(const std::string& name) const {
  if (query.empty()) return std::nullopt;
  return find_field(query, name, true);
}

std::optional<std::string> RecordedRequest::form_field(const std::string& name) const {
  return find_field(body, name, true);
}

FakeServer::FakeServer() : FakeServer(0) {}

FakeServer::FakeServer(int port) : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: a kept-alive connection would hold stop() for the
  // server's keep-alive time-out.
  server_->set_keep_alive_max_count(1);
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    // "/a?x=1" gives the path "/a" and the query "x=1". Both stay percent-encoded, so routes must
    // be registered in that form.
    const std::size_t q = req.target.find('?');
    recorded.path = req.target.substr(0, q);
    if (q != std::string::npos) recorded.query = req.target.substr(q + 1);
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) recorded.headers.emplace(lower(name), value);
    FakeReply reply = answer(recorded);
    if (reply.delay.count() > 0) stall(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.cut_body) {
      // The first call sends what there is; the second refuses, which closes the connection.
      res.set_content_provider(reply.body.size() + 64, reply.content_type,
                               [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset != 0) return false;
                                 sink.write(body.data(), body.size());
                                 return true;
                               });
      return;
    }
    // The provider runs after this handler has returned, so it holds its own copy of the reply. It
    // may be called several times for one body; stalling only at offset 0 applies the delay once.
    if (reply.body_delay.count() > 0) {
      res.set_content_provider(reply.body.size(), reply.content_type,
                               [this, reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset == 0) stall(reply.body_delay);
                                 sink.write(reply.body.data() + offset, length);
                                 return true;
                               });
    } else {
      res.set_content(reply.body, reply.content_type.c_str());
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  // Thrown before the thread starts, so there is nothing to join.
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs: wait for it, so the destructor always ends it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  // Must come before stop() and join(), which would otherwise wait for handlers still sitting out
  // their delays.
  release_stalls();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeServer::release_stalls() {
  {
    std::lock_guard lock(stall_mutex_);
    // Set under the mutex so that a waiter about to sleep cannot miss the notification. It is not
    // reset, so later stalls return at once.
    released_ = true;
  }
  stall_cv_.notify_all();
}

void FakeServer::stall(std::chrono::milliseconds d) {
  std::unique_lock lock(stall_mutex_);
  stall_cv_.wait_for(lock, d, [this] { return released_; });
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::on(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

// The last reply repeats: with replies A and B, the requests get A, B, B and so on. answer()
// copies the handler for each call, so list and position sit behind shared pointers; otherwise
// every copy would start again at the first reply.
void FakeServer::script(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
  auto state = std::make_shared<std::pair<std::mutex, std::vector<FakeReply>>>();
  state->second = std::move(replies);
  auto next = std::make_shared<std::size_t>(0);
  on(method, path, [state, next](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    auto& list = state->second;
    if (list.empty()) return FakeReply{500, "empty script"};
    const std::size_t i = std::min(*next, list.size() - 1);
    ++*next;
    return list[i];
  });
}

FakeReply FakeServer::answer(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so requests answered with 404 appear in requests() too.
    requests_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it == routes_.end()) return FakeReply{404, R"({"error":"no route"})"};
    handler = it->second;
  }
  // Called on a copy and without the lock, so a handler may itself use on() or requests(), and a
  // slow one does not hold up other requests.
  return handler(request);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The path is compared exactly and without its query string.
std::vector<RecordedRequest> FakeServer::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace orvane::fakes
