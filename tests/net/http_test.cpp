/*
 * Drives the HTTP client against a fake server and looks at both ends: the requests the server
 * recorded and the answer or error the client returned. A test scripts a reply, sends, then reads
 * the record. A response with an error status is still an answer; an error value means that no
 * final response came, and its kind says why. Cancelling all requests affects the whole process
 * for good, so that case runs in a child process. The last test covers the text helpers for status
 * lines and URL encoding.
 */
#include "net/http.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"

namespace orvane::net {
namespace {

using fakes::FakeReply;
using fakes::FakeServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
  FakeServer server;
  server.reply("PUT", "/v1/x", FakeReply{418, "short and stout", "text/plain"});
  Client client;
  auto answer = client.send({.method = "PUT",
                             .url = server.base_url() + "/v1/x?a=1",
                             .headers = {{"Authorization", "Bearer tok"}, {"content-type", "application/json"}},
                             .body = R"({"k":1})"});
  // Stops the test here on failure, since the lines below read the answer.
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->body, "short and stout");

  const auto sent = server.requests("PUT", "/v1/x");
  // Exactly one: the request must not be sent twice, and sent[0] has to exist.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "a=1");
  EXPECT_EQ(sent[0].body, R"({"k":1})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The program adds no identity and no header of its own (no content codings offered,
  // no Expect): only what HTTP itself needs besides the caller's.
  // (The listener files the peer's address among the headers as REMOTE_ADDR and the like.)
  for (const auto& [name, value] : sent[0].headers)
    EXPECT_TRUE(name.starts_with("remote_") || name.starts_with("local_") || name == "host" || name == "accept" || name == "content-length" || name == "authorization" ||
                name == "content-type")
        << name << ": " << value;
}

TEST(HttpClient, PostWithoutBodySendsNoContentType) {
  FakeServer server;
  server.reply("POST", "/boot", FakeReply{204, ""});
  auto answer = Client().send({.method = "POST", .url = server.base_url() + "/boot"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 204);
  const auto sent = server.requests("POST", "/boot");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("content-type").has_value());
  EXPECT_EQ(sent[0].header("content-length"), "0");
}

TEST(HttpClient, FailuresNameTheirKindAndNeverThePathOrQuery) {
  // Taking the port from a server that is then destroyed gives a port where nothing listens any
  // more, so the connection is refused.
  int closed_port;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  auto refused = Client().send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/x?key=SECRET"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::send);
  EXPECT_TRUE(refused.error().text().starts_with("error sending request")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("SECRET"), std::string::npos);
  EXPECT_EQ(refused.error().text().find("/v1/x"), std::string::npos);

  FakeServer slow;
  slow.reply("GET", "/slow", FakeReply{.status = 200, .body = "late", .delay = std::chrono::milliseconds(800)});
  // The limit of 100 ms runs out well before the reply, which is held back for 800 ms.
  Client impatient(ClientOptions{.request_timeout = std::chrono::milliseconds(100)});
  auto timed_out = impatient.send({.url = slow.base_url() + "/slow?key=SECRET"});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, FailureKind::timeout);
  EXPECT_EQ(timed_out.error().text().find("SECRET"), std::string::npos);

  // libcurl itself can read file URLs, so the client has to turn the scheme down, and it reports
  // this as a request that could not be built.
  auto bad_scheme = Client().send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad_scheme.has_value());
  EXPECT_EQ(bad_scheme.error().kind, FailureKind::builder);
}

TEST(HttpClient, ABodyThatBreaksOffLeavesTheStatusAsTheAnswer) {
  FakeServer server;
  for (int status : {200, 404, 500, 503}) {
    SCOPED_TRACE(status);
    server.reply("GET", "/cut", FakeReply{.status = status, .body = "{\"partial\":", .cut_body = true});
    auto answer = Client().send({.url = server.base_url() + "/cut?key=SECRET"});
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    // The status line and headers came through whole, so they are kept; only the body is given up,
    // and body_failure tells this from a body that was really empty.
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "") << "a body that cannot be read counts as empty";
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    ASSERT_TRUE(answer->body_failure.has_value());
    EXPECT_EQ(answer->body_failure->kind, FailureKind::body);
    EXPECT_EQ(answer->body_failure->status, status);
    EXPECT_TRUE(answer->body_failure->text().starts_with("request or response body error: ")) << answer->body_failure->text();
    // The body sent is 11 bytes long, and the declared length is 64 more than that.
    EXPECT_NE(answer->body_failure->text().find("64 bytes remaining"), std::string::npos) << answer->body_failure->text();
    EXPECT_EQ(answer->body_failure->text().find("SECRET"), std::string::npos);
  }

  // A whole body carries no such mark.
  server.reply("GET", "/whole", FakeReply{200, "{}"});
  auto whole = Client().send({.url = server.base_url() + "/whole"});
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->body_failure.has_value());

  // A redirect whose target cannot be reached is no answer: its head is not the final one.
  int closed_port;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  server.reply("GET", "/moved",
               FakeReply{.status = 302, .headers = {{"Location", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"}}});
  // The client follows the redirect, so the outcome is that of the second connection. Were the 302
  // returned as the answer, the failure to reach the target would be lost.
  auto moved = Client().send({.url = server.base_url() + "/moved"});
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, FailureKind::send) << moved.error().text();
}

// In a child process of its own: cancelling every request is for good, and the rest of
// the tests' process must keep its network.
void cancel_all_in_flight_and_after() {
  // Each failed step leaves with its own exit code, 2 to 7, which tells the parent where it broke.
  // Leaving by _exit runs no destructors; the one of the std::async future would wait for the
  // stalled request.
  FakeServer server;
  server.reply("POST", "/stall", FakeReply{.status = 200, .body = "late", .delay = std::chrono::seconds(120)});
  server.reply("GET", "/fast", FakeReply{200, "{}"});
  // The 60 s limit lies between the 30 s wait below and the 120 s delay of the reply, so a request
  // that ends within the wait was ended by the cancelling.
  const Client client(ClientOptions{.request_timeout = std::chrono::seconds(60)});
  auto in_flight = std::async(std::launch::async, [&] { return client.send({.method = "POST", .url = server.base_url() + "/stall"}); });
  // Waits up to 3000 times 10 ms, about 30 s, until the server has the request. Cancelling sooner
  // could hit a request not yet sent, which is the other case, checked further down.
  for (int i = 0; i < 3000 && server.requests("POST", "/stall").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (server.requests("POST", "/stall").empty()) ::_exit(2);
  cancel_all_requests();
  // Far less than the request's time limit; a request that waits it out fails here.
  if (in_flight.wait_for(std::chrono::seconds(30)) != std::future_status::ready) ::_exit(3);
  auto given_up = in_flight.get();
  if (given_up || given_up.error().kind != FailureKind::cancelled) ::_exit(4);
  if (!given_up.error().text().starts_with(kCancelledText)) ::_exit(5);
  auto later = client.send({.url = server.base_url() + "/fast"});
  if (later || later.error().kind != FailureKind::cancelled) ::_exit(6);
  // The server was ready to answer, so an empty record shows that the later request was refused
  // before it went out.
  if (server.requests("GET", "/fast").size() != 0) ::_exit(7);
  ::_exit(0);
}

TEST(HttpClient, CancellingAllRequestsEndsThoseInFlightAndRefusesLaterOnes) {
  // A fresh process runs the body: the fake server's threads do not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any error output; only the exit code decides.
  EXPECT_EXIT(cancel_all_in_flight_and_after(), testing::ExitedWithCode(0), "");
}

TEST(HttpClient, SharedClientIsOneForTheProcess) {
  EXPECT_EQ(shared_http_client().get(), shared_http_client().get());
}

TEST(HttpText, StatusLinesAndEncodings) {
  EXPECT_EQ(status_line(400), "400 Bad Request");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
  EXPECT_EQ(percent_encode("http://127.0.0.1:50123"), "http%3A%2F%2F127.0.0.1%3A50123");
  // Letters, digits and "-._~" stay as they are. Other characters are encoded byte by byte in
  // UTF-8, so "é" becomes %C3%A9.
  EXPECT_EQ(percent_encode("a-._~Z9 é"), "a-._~Z9%20%C3%A9");
  // In a form body a blank becomes "+", so a real plus sign has to be written %2B to be told
  // apart.
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a b&c=d+e"}}),
            "grant_type=refresh_token&refresh_token=a+b%26c%3Dd%2Be");

  // Dots are normally left alone, but a segment of just "." or ".." would be taken as a step in
  // the path, so there they are encoded. In "../admin" the encoded slash already keeps it one
  // segment.
  struct {
    const char* id;
    const char* segment;
  } segments[] = {
      {"6f1c2a9e-8a3b-4e0f-9a1d-2b3c4d5e6f70", "6f1c2a9e-8a3b-4e0f-9a1d-2b3c4d5e6f70"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"../admin", "..%2Fadmin"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
  };
  for (const auto& s : segments) EXPECT_EQ(path_segment(s.id), s.segment) << s.id;
}

}  // namespace
}  // namespace orvane::net
