/*
 * Tests the cloud transcription client against local HTTP servers, from a single chunk upload up
 * to the chunk task that chooses between cloud segments and a local run. The upload tests drive
 * upload_chunk and check the form sent, how replies turn into errors, and the recorded retry and
 * rate-limit waits. The chunk tests drive transcribe_chunk_cloud, where a semaphore, a refresh
 * flag and a sample track are shared between chunks. Two kinds of server answer: the auth
 * fixture's fake, and FormBackend, to which a test switches by changing the backend address before
 * it uploads.
 */
#include "transcribe/cloud_client.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "auth/auth_fixture.h"
#include "auth/session_store.h"

namespace orvane::transcribe {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using fakes::RecordedRequest;

constexpr const char* kPath = "/backend/v1/transcribe";
// The start of 1.2349 s tells truncation from rounding: 1234 ms is expected, where rounding would
// give 1235. The first segment has no compression_ratio, so the 1.0 expected for it is a default;
// its padded text must come back trimmed, and the "extra" key must not break the parse.
constexpr const char* kTwoSegments =
    R"({"segments":[{"start":1.2349,"end":2.5,"text":" hello ","no_speech_prob":0.25},)"
    R"({"start":3,"end":4.0,"text":"world","avg_logprob":-0.5,"compression_ratio":1.75,"extra":1}],"duration":4.0})";

// A clock whose sleeps return at once and are recorded, so the retry delays and the
// rate-limit waits can be checked without waiting for them.
class RecordingClock final : public runtime::Clock {
 public:
  std::int64_t now_unix_ms() const override { return 0; }
  // Time stands still on this clock: a sleep is recorded but does not move steady_now() forward.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token) override {
    std::lock_guard lock(mutex_);
    // The cast truncates to whole seconds, so a sleep of 1.9 s would be recorded as 1.
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return true;
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  // Chunk tasks on different runtime threads can share one clock, so the list is locked; mutable
  // lets the const reader lock it too.
  mutable std::mutex mutex_;
  std::vector<std::int64_t> sleeps_;
};

// Stands in for the Ogg Opus encoder: "OggS" followed by the number of samples, or a
// stream of a chosen size.
OggEncoder fake_encoder(std::optional<std::size_t> size = std::nullopt) {
  // The size is captured by value because the parameter is gone by the time the encoder runs.
  // Without it, 480 samples give "OggS480"; with it, the text is padded with x, or cut, to exactly
  // that length whatever the sample count.
  return [size](std::span<const float> samples) -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::string text = "OggS" + std::to_string(samples.size());
    if (size) text.resize(*size, 'x');
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
}

// The backend for what the shared fake cannot show or give: the form's parts in the order
// they were sent (the shared fake's recorded body is empty for multipart requests),
// response headers (Retry-After), and a body that breaks off after its head.
struct HeaderReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool cut_body = false;
};

// The headers are optional so that a header that was not sent can be told from one sent empty.
struct ReceivedForm {
  std::optional<std::string> authorization;
  std::optional<std::string> user_agent;
  std::vector<httplib::MultipartFormData> parts;  // in order
};

// Replies are given in order and the last one repeats, so a single reply can serve any number of
// requests. The list must hold at least one entry, because the index is clamped to size() - 1.
class FormBackend {
 public:
  explicit FormBackend(std::vector<HeaderReply> replies) : replies_(std::move(replies)) {
    // Ends a connection after one request, so a retry has to connect again.
    server_.set_keep_alive_max_count(1);
    server_.Post(kPath, [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& content) {
      ReceivedForm form;
      if (req.has_header("Authorization")) form.authorization = req.get_header_value("Authorization");
      if (req.has_header("User-Agent")) form.user_agent = req.get_header_value("User-Agent");
      if (req.is_multipart_form_data()) {
        // The first callback opens a part; the second may run several times for one part, so the
        // data is appended to the part opened last.
        content(
            [&](const httplib::MultipartFormData& part) {
              form.parts.push_back(part);
              return true;
            },
            [&](const char* data, std::size_t n) {
              form.parts.back().content.append(data, n);
              return true;
            });
      }
      HeaderReply reply;
      {
        std::lock_guard lock(mutex_);
        // The number of forms stored so far is the index of the reply: with two replies, requests
        // 0, 1 and 2 get replies 0, 1 and 1. Choosing the reply and storing the form under one
        // lock keeps concurrent requests from using the same index.
        reply = replies_[std::min(forms_.size(), replies_.size() - 1)];
        forms_.push_back(std::move(form));
      }
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
      if (reply.cut_body) {
        // The provider runs after this handler has returned, so it holds its own copy of the body.
        // The full length is announced but half is written, so the client gets a complete 200 head
        // and then a short body.
        res.set_content_provider(reply.body.size(), "application/json",
                                 [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size() / 2);
                                   return false;  // closes the connection mid-body
                                 });
      } else {
        res.set_content(reply.body, "application/json");
      }
    });
    // Binding before the thread starts makes the port known by the time the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits for the running state, so a test cannot upload before the server
    // listens and the destructor's stop() meets a running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The listening thread uses the members, so it has to be stopped and joined before they are
  // destroyed; destroying a std::thread that is still joinable would end the program.
  ~FormBackend() {
    server_.stop();
    thread_.join();
  }
  // Ends in "/backend" because kPath includes that prefix; the client has to add just the rest of
  // the path.
  std::string backend() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backend"; }
  // Returns a copy made under the lock, so a test can read it while the server thread is still
  // running.
  std::vector<ReceivedForm> forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
  }
  std::size_t count() const { return forms().size(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HeaderReply> replies_;
  std::vector<ReceivedForm> forms_;
};

// Members are constructed in declaration order and env is built from f, rt, sleeper and addresses,
// so those must stay above it.
struct CloudUploadTest : ::testing::Test {
  test::AuthFixture f;
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 8, .blocking_threads = 2}};
  RecordingClock sleeper;
  // A copy, so redirecting it leaves the fixture's own addresses alone. The tests rely on env
  // seeing a change made here after env was built.
  net::ServiceAddresses addresses = f.addresses;  // its backend may be moved to a FormBackend
  CloudEnv env{auth::AuthEnv{f.session, addresses, f.clock}, rt, sleeper, {}, fake_encoder()};

  // The stored ID token is what a request carries as "Bearer id-1" until a test replaces the
  // session.
  void SetUp() override { ASSERT_TRUE(auth::save_session_file(f.session, {"id-1", "rt-1", "uid-1"}).has_value()); }

  std::expected<std::vector<records::CloudSegment>, CloudError> upload(std::size_t samples = 320) {
    return upload_chunk(env, std::vector<float>(samples, 0.25f), "meeting-1", "auto");
  }
  // Counts requests at the fixture's fake server. Uploads redirected to a FormBackend do not show
  // here; use its count() for those.
  std::size_t uploads() const { return f.server.requests("POST", kPath).size(); }
};

TEST_F(CloudUploadTest, PostsTheChunkAsAFormAndReadsTheSegments) {
  FormBackend server({{200, kTwoSegments}});
  addresses.backend = server.backend();
  auto segments = upload_chunk(env, std::vector<float>(480, 0.5f), "meeting-1", "pt");
  ASSERT_TRUE(segments.has_value()) << segments.error().display();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].text, "hello");
  EXPECT_EQ((*segments)[0].start_ms, 1234);
  EXPECT_EQ((*segments)[0].end_ms, 2500);
  EXPECT_EQ((*segments)[0].no_speech_prob, 0.25);
  EXPECT_EQ((*segments)[0].compression_ratio, 1.0);
  EXPECT_EQ((*segments)[1].start_ms, 3000);
  EXPECT_EQ((*segments)[1].avg_logprob, -0.5);
  EXPECT_EQ((*segments)[1].compression_ratio, 1.75);

  const auto forms = server.forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].authorization, "Bearer id-1");
  EXPECT_FALSE(forms[0].user_agent.has_value());
  const auto& parts = forms[0].parts;
  // The parts are checked by index, so their order in the form is tested along with their content.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "audio.ogg");
  EXPECT_EQ(parts[0].content_type, "audio/ogg");
  EXPECT_EQ(parts[0].content, "OggS480");
  EXPECT_EQ(parts[1].name, "meeting_id");
  EXPECT_EQ(parts[1].filename, "");
  EXPECT_EQ(parts[1].content, "meeting-1");
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[2].content, "pt");
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(CloudUploadTest, AnswersMapToErrorsAndOnlyTransientOnesAreRetried) {
  struct Case {
    FakeReply reply;
    std::string error;
    std::size_t requests;
  };
  // One first attempt plus a retry after 1, 4 and 10 seconds makes four requests, so the request
  // column below is 4 for a retried answer and 1 for a final one.
  const std::vector<std::int64_t> retried = {1, 4, 10};
  // The 5 bytes reported for a 413 are the length of the stream sent, "OggS3" for three samples,
  // not of the reply "too big". A 201 counts as a failure although it is a 2xx status, and a 200
  // whose body cannot be used is retried like a 500.
  const Case cases[] = {
      {FakeReply{401, "no"}, "unauthenticated", 1},
      {FakeReply{413, "too big"}, "oversize_payload (5 bytes)", 1},
      {FakeReply{503, "busy"}, "at_capacity", 1},
      {FakeReply{500, "boom"}, "server_error: status=500 body=boom", 4},
      {FakeReply{201, "{}"}, "server_error: status=201 body={}", 4},
      {FakeReply{404, ""}, "server_error: status=404 body=", 4},
      {FakeReply{200, "not json"}, "server_error: parse: ", 4},
      {FakeReply{200, R"({"segments":[]})"}, "server_error: parse: ", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh fixture for each case starts the request count at zero.
    test::AuthFixture g;
    ASSERT_TRUE(auth::save_session_file(g.session, {"id-1", "rt-1", "uid-1"}).has_value());
    RecordingClock clock;
    CloudEnv e{auth::AuthEnv{g.session, g.addresses, g.clock}, rt, clock, {}, fake_encoder()};
    g.server.reply("POST", kPath, c.reply);
    testing::internal::CaptureStderr();
    auto result = upload_chunk(e, std::vector<float>(3, 0.f), "m", "auto");
    // The capture is ended before the first ASSERT, which would otherwise leave the test with
    // stderr still redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    // Compares just the expected prefix, because the parser's own text follows "parse: ".
    EXPECT_EQ(result.error().display().substr(0, c.error.size()), c.error);
    EXPECT_EQ(g.server.requests("POST", kPath).size(), c.requests);
    EXPECT_EQ(clock.sleeps(), c.requests == 4 ? retried : std::vector<std::int64_t>{});
    if (c.requests == 4) {
      // The last retry is announced before its wait. All four attempts got the same reply, so the
      // final error's text also appears in this line.
      EXPECT_NE(log.find("[transcribe/cloud] chunk upload failed (" + result.error().display() + ") — retry 3 in 10s\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(CloudUploadTest, ASuccessAfterRetriesEndsTheRetries) {
  FormBackend server({{502, "gw"}, {500, "x"}, {200, kTwoSegments}});
  addresses.backend = server.backend();
  testing::internal::CaptureStderr();
  auto segments = upload();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(segments.has_value()) << segments.error().display();
  EXPECT_EQ(server.count(), 3u);
  // The third attempt succeeds, so the 10 second delay is not reached.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_NE(log.find("[transcribe/cloud] chunk upload failed (server_error: status=502 body=gw) — retry 1 in 1s\n"),
            std::string::npos)
      << log;
  // Every attempt sends the same encoded bytes.
  for (const auto& form : server.forms()) EXPECT_EQ(form.parts.at(0).content, "OggS320");
}

TEST_F(CloudUploadTest, AStalledAnswerTimesOutAndIsRetried) {
  // The first answer comes after 700 ms, well past this limit, and the second without delay, so
  // exactly one retry is expected.
  env.request_timeout = 150ms;
  f.server.script("POST", kPath, {FakeReply{200, kTwoSegments, "application/json", 700ms}, FakeReply{200, kTwoSegments}});
  testing::internal::CaptureStderr();
  auto segments = upload();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(segments.has_value()) << segments.error().display();
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::int64_t>{1}));
  EXPECT_NE(log.find("chunk upload failed (network_error: operation timed out"), std::string::npos) << log;
}

TEST_F(CloudUploadTest, UnreachableBackendIsANetworkErrorAfterThreeRetries) {
  // The test counts on nothing listening on port 1, so all four attempts fail to connect.
  addresses.backend = "http://127.0.0.1:1";
  auto result = upload();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CloudError::Kind::network);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(result.error().display().rfind("network_error: error sending request", 0), 0u) << result.error().display();
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::int64_t>{1, 4, 10}));
}

TEST_F(CloudUploadTest, ABodyThatBreaksOffIsAParseErrorAndRetried) {
  // The status line has already arrived as 200 when the body stops, so the failure is reported as
  // a parse error of the server's answer and not as a network error.
  FormBackend server({{200, kTwoSegments, {}, true}, {200, kTwoSegments}});
  addresses.backend = server.backend();
  testing::internal::CaptureStderr();
  auto segments = upload();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(segments.has_value()) << segments.error().display();
  EXPECT_EQ(segments->size(), 2u);
  EXPECT_EQ(server.count(), 2u);
  EXPECT_NE(log.find("chunk upload failed (server_error: parse: request or response body error"), std::string::npos)
      << log;
}

TEST_F(CloudUploadTest, RetryAfterHeaderDecidesTheWait) {
  struct Case {
    std::string header;
    std::string body;
    std::vector<std::int64_t> sleeps;  // empty: the upload gives up at once
  };
  // The cap is inclusive: 60 waits, 61 gives up. "+7" is read as 7, while a date, a fraction, a
  // negative number and 2^64, which does not fit in 64 bits, are passed over for the body. With an
  // empty body there is then no wait to use, and the upload gives up. A list of {0} is one
  // recorded sleep of zero seconds, not the same as an empty list.
  const Case cases[] = {
      {"30", "", {30}},
      {"0", "", {0}},
      {"+7", "", {7}},
      {"60", "", {60}},
      {"61", "", {}},
      {"30", R"({"retry_after_s":2})", {30}},  // the header wins over the body
      // Values that do not count: the body decides.
      {"Wed, 21 Oct 2015 07:28:00 GMT", R"({"retry_after_s":3})", {3}},
      {"1.5", R"({"retry_after_s":4})", {4}},
      {"-1", "", {}},
      {"18446744073709551616", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    FormBackend server({{429, c.body, {{"Retry-After", c.header}}}, {200, kTwoSegments}});
    addresses.backend = server.backend();
    RecordingClock clock;
    CloudEnv e{auth::AuthEnv{f.session, addresses, f.clock}, rt, clock, {}, fake_encoder()};
    testing::internal::CaptureStderr();
    auto result = upload_chunk(e, std::vector<float>(3, 0.f), "m", "auto");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    if (c.sleeps.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, CloudError::Kind::rate_limited);
      EXPECT_EQ(server.count(), 1u);
      // The same message covers a wait above the cap and a missing one; optional_seconds_text
      // writes out whichever the error holds.
      EXPECT_NE(log.find("[transcribe/cloud] chunk rate-limited — Retry-After " +
                         optional_seconds_text(result.error().retry_after_s) +
                         " exceeds 60s cap, falling back to local\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(server.count(), 2u);
      EXPECT_NE(log.find("[transcribe/cloud] chunk rate-limited — waiting " + std::to_string(c.sleeps[0]) +
                         "s per Retry-After (cap 60s)\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(CloudUploadTest, RateLimitBodyDecidesTheWaitWithoutHeader) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> sleep;
  };
  // The body's value is rounded before it is held against the cap: 12.5 waits 13 s, 60.4 becomes
  // 60 and waits, 60.5 becomes 61 and gives up. A negative value becomes 0, unlike a negative
  // header, which does not count. A null, a missing key and text that is not JSON give no wait.
  const Case cases[] = {
      {R"({"retry_after_s":12.5})", 13},
      {R"({"retry_after_s":-4})", 0},
      {R"({"retry_after_s":null})", std::nullopt},
      {"{}", std::nullopt},
      {"slow down", std::nullopt},
      {R"({"retry_after_s":60.4})", 60},
      {R"({"retry_after_s":60.5})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::AuthFixture g;
    ASSERT_TRUE(auth::save_session_file(g.session, {"id-1", "rt-1", "uid-1"}).has_value());
    RecordingClock clock;
    CloudEnv e{auth::AuthEnv{g.session, g.addresses, g.clock}, rt, clock, {}, fake_encoder()};
    g.server.script("POST", kPath, {FakeReply{429, c.body}, FakeReply{200, kTwoSegments}});
    testing::internal::CaptureStderr();
    auto result = upload_chunk(e, std::vector<float>(3, 0.f), "m", "auto");
    testing::internal::GetCapturedStderr();
    if (c.sleep) {
      EXPECT_TRUE(result.has_value());
      // The braces make a list of one element; parentheses would make a vector with that many
      // zeros.
      EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{*c.sleep});
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display().rfind("rate_limited (retry_after=", 0), 0u);
      EXPECT_TRUE(clock.sleeps().empty());
      EXPECT_EQ(g.server.requests("POST", kPath).size(), 1u);
    }
  }
}

TEST_F(CloudUploadTest, RateLimitWaitsAreCappedAtFiveThenRetriedLikeFailures) {
  // The single reply repeats, so the backend stays rate-limited for the whole upload.
  FormBackend server({{429, "", {{"Retry-After", "1"}}}});
  addresses.backend = server.backend();
  testing::internal::CaptureStderr();
  auto result = upload();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CloudError::rate_limited(1));
  EXPECT_EQ(result.error().display(), "rate_limited (retry_after=1)");
  EXPECT_EQ(server.count(), 9u);
  // Requests 1 to 5 each lead to a Retry-After wait of 1 s. The sixth 429 is past the limit of
  // five and is treated as an ordinary failure, which brings the delays 1, 4 and 10. That makes
  // eight sleeps between nine requests.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 4, 10}));
  EXPECT_NE(log.find("chunk upload failed (rate_limited (retry_after=1)) — retry 1 in 1s"), std::string::npos) << log;
}

TEST_F(CloudUploadTest, StreamSizeLimitIsCheckedBeforeAnyRequest) {
  FormBackend server({{200, kTwoSegments}});
  addresses.backend = server.backend();
  // The limit itself is still accepted. One byte more, 25165825, is refused; kMaxUploadBytes is
  // thus 25165824, or 24 MiB.
  env.encode = fake_encoder(kMaxUploadBytes);
  EXPECT_TRUE(upload().has_value());
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.forms()[0].parts.at(0).content.size(), kMaxUploadBytes);

  env.encode = fake_encoder(kMaxUploadBytes + 1);
  auto result = upload();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "oversize_payload (25165825 bytes)");
  // Still the one request from the accepted upload: the larger stream was refused before anything
  // was sent.
  EXPECT_EQ(server.count(), 1u);
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(CloudUploadTest, EncoderErrorsAreServerErrorsWithoutRequest) {
  env.encode = [](std::span<const float>) -> std::expected<std::vector<std::uint8_t>, std::string> {
    return std::unexpected(std::string("Opus(BadArgument)"));
  };
  auto result = upload();
  ASSERT_FALSE(result.has_value());
  // The error has the same kind as a failed answer from the server, but it is final: encoding the
  // same samples again is not attempted.
  EXPECT_EQ(result.error().display(), "server_error: Opus(BadArgument)");
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(CloudUploadTest, SessionIsReadAtEveryAttempt) {
  // No session: unauthenticated without a request.
  ASSERT_TRUE(auth::delete_session_file(f.session).has_value());
  testing::internal::CaptureStderr();
  auto result = upload();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CloudError::unauthenticated());
  EXPECT_NE(log.find("[tokens] no session file (unsigned release)\n"), std::string::npos);
  EXPECT_EQ(uploads(), 0u);

  // An unreadable session is a network error with the reader's text, retried.
  {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the upload reads it.
    std::ofstream(f.session_path()) << "{broken";
  }
  result = upload();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display().rfind("network_error: parse session: ", 0), 0u) << result.error().display();
  // The sleeper collects over the whole test, so this also shows that the missing session above
  // caused no wait.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::int64_t>{1, 4, 10}));

  // A token replaced between attempts is the one sent next.
  ASSERT_TRUE(auth::save_session_file(f.session, {"id-1", "rt", "uid-1"}).has_value());
  // The first request replaces the stored session before it answers 500. The retry succeeds only
  // if the client reads the session again instead of reusing the token from its first attempt.
  f.server.on("POST", kPath, [this](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer id-1") {
      EXPECT_TRUE(auth::save_session_file(f.session, {"id-2", "rt", "uid-1"}).has_value());
      return FakeReply{500, "x"};
    }
    return FakeReply{200, kTwoSegments};
  });
  EXPECT_TRUE(upload().has_value());
  // This list covers the whole test. The two uploads above sent nothing, so entry 0 is the first
  // attempt here and entry 1 its retry.
  const auto sent = f.server.requests("POST", kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer id-2");
}

TEST_F(CloudUploadTest, RealEncoderSendsAnOggOpusStream) {
  // With no encoder set, the upload uses the real one.
  env.encode = {};
  FormBackend server({{200, kTwoSegments}});
  addresses.backend = server.backend();
  ASSERT_TRUE(upload(16000).has_value());
  ASSERT_EQ(server.count(), 1u);
  // Copied on purpose: forms() returns a temporary, and a reference into it would dangle after
  // this line.
  const auto parts = server.forms()[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].content.substr(0, 4), "OggS");
  EXPECT_NE(parts[0].content.find("OpusHead"), std::string::npos);

  // Zero samples fail in the encoder, so the request count below stays at 1.
  auto empty = upload(0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "server_error: PCM chunk is empty");
  EXPECT_EQ(server.count(), 1u);
}

// ---- Chunk tasks ---------------------------------------------------------------------

struct CloudChunkTest : CloudUploadTest {
  std::shared_ptr<ChunkSemaphore> semaphore = std::make_shared<ChunkSemaphore>();
  std::shared_ptr<SessionRefreshLock> refresh = std::make_shared<SessionRefreshLock>();
  // A ramp in which no two samples are equal, so a chunk cut at the wrong offset cannot compare
  // equal to the right one.
  std::shared_ptr<const std::vector<float>> track = [] {
    auto t = std::make_shared<std::vector<float>>(16000);
    for (std::size_t i = 0; i < t->size(); ++i) (*t)[i] = static_cast<float>(i) / 16000.0f;
    return t;
  }();

  // The range is half-open: chunk(100, 420) covers samples 100 to 419, 320 in total, and equal
  // bounds give an empty chunk.
  CloudChunk chunk(std::size_t first = 0, std::size_t end = 320) {
    return CloudChunk{"meeting-1", "auto", semaphore, track, refresh, first, end};
  }
  std::size_t refreshes() const { return f.server.requests("POST", fakes::kRefreshPath).size(); }
  // The refresh answers with id-2, the token that accept_only_refreshed_token() lets through; the
  // two have to agree.
  void answer_refresh() {
    f.server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("id-2", "rt-2", "uid-1"));
  }
  // The backend refuses the first ID token and accepts the refreshed one.
  void accept_only_refreshed_token() {
    f.server.on("POST", kPath, [](const RecordedRequest& r) {
      return r.header("authorization") == "Bearer id-2" ? FakeReply{200, kTwoSegments} : FakeReply{401, ""};
    });
  }
};

TEST_F(CloudChunkTest, SendsExactlyTheChunksSamples) {
  std::vector<float> seen;
  env.encode = [&seen](std::span<const float> s) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The span does not own its samples, so they are copied out while the encoder is being called.
    seen.assign(s.begin(), s.end());
    return std::vector<std::uint8_t>{'O', 'g', 'g', 'S'};
  };
  f.server.reply("POST", kPath, FakeReply{200, kTwoSegments});
  auto result = transcribe_chunk_cloud(env, chunk(100, 420));
  // The result has two layers: the outer one holds an error that ends the chunk, the inner one is
  // empty when the chunk is to run locally. Segments are there only when both have a value.
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->size(), 2u);
  EXPECT_EQ(seen, std::vector<float>(track->begin() + 100, track->begin() + 420));
}

TEST_F(CloudChunkTest, AfterA401TheSessionIsRefreshedOnceAndTheChunkUploadedAgain) {
  answer_refresh();
  accept_only_refreshed_token();
  testing::internal::CaptureStderr();
  auto result = transcribe_chunk_cloud(env, chunk());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value() && result->has_value()) << log;
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_TRUE(refresh->refreshed);
  // One upload refused with id-1 and one accepted with id-2.
  EXPECT_EQ(uploads(), 2u);
  EXPECT_NE(log.find("[transcribe/worker] cloud 401 — refreshing session once\n"), std::string::npos) << log;
}

TEST_F(CloudChunkTest, TwoChunksMeetingA401TogetherRefreshOnlyOnce) {
  answer_refresh();
  // Hold both first answers until both chunks have asked, so that they meet the 401 together.
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  f.server.on("POST", kPath, [&](const RecordedRequest& r) {
    // Answered before the lock is taken, so the counter below counts just the uploads with the old
    // token.
    if (r.header("authorization") == "Bearer id-2") return FakeReply{200, kTwoSegments};
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    // The limit of 3 s keeps the test from hanging if the second chunk does not arrive; the check
    // of the counter further down then still passes or fails on its own.
    cv.wait_for(lock, 3s, [&] { return waiting >= 2; });
    return FakeReply{401, ""};
  });
  std::promise<CloudChunkResult> a, b;
  testing::internal::CaptureStderr();
  rt.spawn([&] { a.set_value(transcribe_chunk_cloud(env, chunk(0, 320))); });
  rt.spawn([&] { b.set_value(transcribe_chunk_cloud(env, chunk(320, 640))); });
  // Waiting for both results here keeps the locals that the tasks use by reference alive while the
  // chunks run.
  auto ra = a.get_future().get();
  auto rb = b.get_future().get();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ra.has_value() && ra->has_value());
  EXPECT_TRUE(rb.has_value() && rb->has_value());
  EXPECT_EQ(waiting, 2);
  EXPECT_EQ(refreshes(), 1u);
  // Two refused uploads and two repeated with the new token. The chunk that comes second to the
  // refresh lock finds the refresh done and goes straight to its second upload.
  EXPECT_EQ(uploads(), 4u);
}

TEST_F(CloudChunkTest, AfterTheJobsRefreshA401RetriesOnceWithoutRefreshingThenRunsLocally) {
  // Puts the shared state as if another chunk of the job had already refreshed, so this chunk may
  // only send again.
  refresh->refreshed = true;
  f.server.reply("POST", kPath, FakeReply{401, ""});
  testing::internal::CaptureStderr();
  auto result = transcribe_chunk_cloud(env, chunk());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(log.find("refreshing session once"), std::string::npos);
  EXPECT_NE(log.find("[transcribe/worker] chunk retry after refresh failed: unauthenticated\n"), std::string::npos)
      << log;
}

// The first answer waits while another account's session is stored (as a sign-out and
// the next sign-in store it); then it comes, as segments or as a 401 that would have the
// chunk refresh and send again. The chunk ends there: no refresh, no resend, no segments.
TEST_F(CloudChunkTest, AChunkWhoseAccountChangedMeanwhileSendsAndGivesNothingMore) {
  f.server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("id-b2", "rt-b2", "uid-b"));
  for (const int status : {200, 401}) {
    SCOPED_TRACE(status);
    // The round before left the other account's session in place, so the first account is stored
    // again and the refresh flag cleared.
    ASSERT_TRUE(auth::save_session_file(f.session, {"id-1", "rt-1", "uid-1"}).has_value());
    refresh->refreshed = false;
    // Ties the environment to the account now signed in. It is taken after the session is saved
    // and before the chunk starts, so the session stored later counts as a change.
    env.auth.account = auth::account_generation(f.session);
    // The fake server keeps counting across both rounds, so the checks below compare with the
    // counts from before this one.
    const std::size_t uploads_before = uploads();
    const std::size_t refreshes_before = refreshes();
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::promise<void> arrived;
    std::atomic<int> asked{0};
    f.server.on("POST", kPath, [&](const RecordedRequest&) {
      // Only the first request signals and waits; a second set_value() on the promise would throw.
      // A wrong resend would be answered at once with segments and so be noticed.
      if (asked++ == 0) {
        arrived.set_value();
        open.wait();
        return FakeReply{status, status == 200 ? kTwoSegments : ""};
      }
      return FakeReply{200, kTwoSegments};
    });
    testing::internal::CaptureStderr();
    auto result = std::async(std::launch::async, [&] { return transcribe_chunk_cloud(env, chunk()); });
    // The upload has read its token and reached the server by now, so the account is changed while
    // its answer is still outstanding.
    ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(auth::store_session(f.session, records::AuthSession{.id_token = "id-b", .refresh_token = "rt-b",
                                                                    .user_id = "uid-b"})
                    .has_value());
    opened.set_value();
    const CloudChunkResult got = result.get();
    const std::string log = testing::internal::GetCapturedStderr();

    // Turns a result without an error into readable text, so a failed check shows what came back.
    EXPECT_EQ(got ? std::string("segments or a local run") : got.error(), kAccountChanged);
    EXPECT_EQ(uploads(), uploads_before + 1);
    EXPECT_EQ(refreshes(), refreshes_before);
    // Covers both rounds: the first account's audio must not go out under the token of the second.
    for (const auto& r : f.server.requests("POST", kPath)) EXPECT_EQ(r.header("authorization"), "Bearer id-1");
    EXPECT_NE(log.find("[transcribe/worker] account changed during the transcription of meeting meeting-1"),
              std::string::npos)
        << log;
  }
}

TEST_F(CloudChunkTest, AFailedRefreshRunsTheChunkLocallyAndLetsTheNextChunkTryAgain) {
  ASSERT_TRUE(auth::delete_session_file(f.session).has_value());
  testing::internal::CaptureStderr();
  auto result = transcribe_chunk_cloud(env, chunk());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // The flag stays false when a refresh fails. Were it set, the next chunk's 401 would skip the
  // refresh and end in a local run.
  EXPECT_FALSE(refresh->refreshed);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_NE(log.find("[transcribe/worker] refresh failed: not_signed_in\n"), std::string::npos) << log;

  // Signed in again: the next chunk's 401 refreshes.
  ASSERT_TRUE(auth::save_session_file(f.session, {"id-1", "rt-1", "uid-1"}).has_value());
  answer_refresh();
  accept_only_refreshed_token();
  testing::internal::CaptureStderr();
  result = transcribe_chunk_cloud(env, chunk());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(CloudChunkTest, OtherCloudFailuresRunTheChunkLocally) {
  f.server.reply("POST", kPath, FakeReply{503, ""});
  testing::internal::CaptureStderr();
  auto result = transcribe_chunk_cloud(env, chunk());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_NE(log.find("[transcribe/worker] chunk cloud failed (at_capacity) — will run locally\n"), std::string::npos);

  // An empty chunk is refused by the encoder and not sent.
  env.encode = {};
  testing::internal::CaptureStderr();
  // Equal bounds give an empty chunk, which the real encoder set above refuses.
  result = transcribe_chunk_cloud(env, chunk(320, 320));
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_NE(log.find("chunk cloud failed (server_error: PCM chunk is empty) — will run locally\n"), std::string::npos)
      << log;
  // The one upload is from the 503 case: at_capacity is not retried, and the empty chunk sent
  // nothing.
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(CloudChunkTest, AClosedSemaphoreIsTheOnlyError) {
  semaphore->close();
  auto result = transcribe_chunk_cloud(env, chunk());
  // A closed semaphore gives an error, not the empty value that asks for a local run, and the
  // chunk stops before its upload.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sem closed: semaphore closed");
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(CloudChunkTest, AtMostFourUploadsOfATrackAreInFlight) {
  // Each answer waits until four uploads are in flight (or a while passes), so a fifth
  // concurrent upload would be seen.
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0;
  int most = 0;
  f.server.on("POST", kPath, [&](const RecordedRequest&) {
    std::unique_lock lock(m);
    // The peak is taken under the same lock as the count, so no moment with more uploads in flight
    // is missed.
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // The first four go on together. Ten chunks in groups of four leave two at the end, which
    // cannot reach four and go on after 300 ms.
    cv.wait_for(lock, 300ms, [&] { return in_flight >= 4; });
    // The lock is released while the upload still counts as in flight, which gives a fifth one 20
    // ms to come in and raise the peak.
    lock.unlock();
    std::this_thread::sleep_for(20ms);
    lock.lock();
    --in_flight;
    return FakeReply{200, kTwoSegments};
  });
  testing::internal::CaptureStderr();
  std::vector<std::future<CloudChunkResult>> results;
  std::vector<std::shared_ptr<std::promise<CloudChunkResult>>> promises;
  for (std::size_t i = 0; i < 10; ++i) {
    // The promise is shared with the task because it has to outlive this turn of the loop.
    auto p = std::make_shared<std::promise<CloudChunkResult>>();
    results.push_back(p->get_future());
    // The runtime has eight task threads, more than the four permits, so a peak of four points to
    // the semaphore and not to the size of the pool. The index is captured by value since it
    // changes while tasks start.
    rt.spawn([this, p, i] { p->set_value(transcribe_chunk_cloud(env, chunk(i * 320, (i + 1) * 320))); });
  }
  for (auto& r : results) {
    auto value = r.get();
    EXPECT_TRUE(value.has_value() && value->has_value());
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(most, 4);
  EXPECT_EQ(uploads(), 10u);
}

TEST(ChunkSemaphoreTest, PermitsComeBackAndCloseWakesWaiters) {
  ChunkSemaphore sem(1);
  {
    auto permit = sem.acquire();
    ASSERT_TRUE(permit.has_value());
    std::stop_source stop;
    // The only permit is held, so the acquire below has to wait; the delay gives it time to block
    // before the stop is requested.
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    EXPECT_EQ(sem.acquire(stop.get_token()).error(), "wait cancelled");
    canceller.join();
  }
  // The first permit was given back at the end of the block above. This one is kept to the end, so
  // the next acquire blocks until close() wakes it.
  auto again = sem.acquire();
  ASSERT_TRUE(again.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    sem.close();
  });
  EXPECT_EQ(sem.acquire().error(), "semaphore closed");
  closer.join();
}

}  // namespace
}  // namespace orvane::transcribe
