/*
 * Drives the model download code against a local fake server and a temporary application folder,
 * and checks files on disk, requests sent and exact error texts. The early tests call
 * download_model_file directly with a checker per model; the later ones go through ensure_models,
 * which picks the files to fetch and adds its own prefix to errors. Replies are registered on the
 * server before the call that needs them, and its request log keeps growing within a test, so
 * later counts include earlier calls. BrokenHost is a second, real HTTP server for bodies that
 * break off or stall.
 */
#include "transcribe/models.h"

#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <iterator>
#include <thread>

#include "auth/auth_fixture.h"
#include "fakes/fake_server.h"
#include "lib/fake_shell.h"
#include "state/app.h"
#include "support/fixture_files.h"
#include "support/test_dir.h"
#include "support/tiny_whisper_model.h"
#include "transcribe/local_inference.h"
#include "transcribe/vad.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeReply;

constexpr const char* kWhisperPath = "/models/ggml-small.en-q5_1.bin";
constexpr const char* kVadPath = "/models/ggml-silero-v5.1.2.bin";

// A file that cannot be opened reads as an empty string, so comparing the result with a non-empty
// model also fails when the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The real Silero file (the one the pinned checksum names), a small whisper model that
// whisper.cpp loads, and a kilobyte of garbage behind the ggml magic.
const std::string& real_vad_model() {
  // Loaded on the first call and shared by reference afterwards; tests that need a damaged model
  // change a copy.
  static const std::string bytes = test::require_fixture("ggml-silero-v5.1.2.bin");
  return bytes;
}
const std::string& whisper_model() {
  static const std::string bytes = test::make_tiny_whisper_model().bytes;
  return bytes;
}
// 4 + 1020 = 1024 bytes. The magic is right and the rest is not a model, so only a check that
// looks past the first four bytes can refuse it.
const std::string kGarbageWithMagic = std::string("lmgg") + std::string(1020, '\x01');

FakeReply file_reply(std::string bytes) { return FakeReply{200, std::move(bytes), "application/octet-stream"}; }

// Each test gets a new instance, hence its own folder, server and request log. The member order
// matters: addresses is built from server and app_dir from dir, so those two must be declared
// first.
struct ModelFilesTest : ::testing::Test {
  test::TestDir dir;
  fakes::FakeServer server;
  net::ServiceAddresses addresses = test::fake_addresses(server);
  fs::path app_dir = dir / "app";

  // Counts the GETs for one path since the test began; nothing resets it between calls.
  std::size_t requests(const char* path) const { return server.requests("GET", path).size(); }
  // Returns the sorted names, because directory order is unspecified. With the error code passed
  // in, a folder that does not exist gives an empty list instead of an exception, so empty means
  // either no folder or nothing in it.
  std::vector<std::string> models_folder() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(models_dir(app_dir), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ModelFilesTest, PathsAndPresence) {
  EXPECT_EQ(models_dir(app_dir), app_dir / "models");
  EXPECT_EQ(whisper_model_path(app_dir), app_dir / "models" / "ggml-small.en-q5_1.bin");
  EXPECT_EQ(vad_model_path(app_dir), app_dir / "models" / "ggml-silero-v5.1.2.bin");
  EXPECT_FALSE(fs::exists(models_dir(app_dir)));  // nothing but a download creates it
  EXPECT_FALSE(whisper_model_present(app_dir));

  // Puts a directory where the model file belongs, which also creates the models folder that the
  // symlink below needs.
  fs::create_directories(whisper_model_path(app_dir));  // anything counts as present
  EXPECT_TRUE(whisper_model_present(app_dir));
  fs::create_symlink(app_dir / "nowhere", vad_model_path(app_dir));  // a dangling link does not
  EXPECT_FALSE(vad_model_present(app_dir));
}

TEST_F(ModelFilesTest, DownloadChecksTheFileAndRenamesItOntoItsName) {
  const fs::path dest = vad_model_path(app_dir);
  const fs::path partial = models_dir(app_dir) / "ggml-silero-v5.1.2.partial";
  fs::create_directories(models_dir(app_dir));
  // The temporary stream closes at the end of the statement, so the leftover is complete on disk
  // before the download starts.
  std::ofstream(partial) << "left by a killed run";
  // The leftover is gone before the request is answered.
  server.on("GET", kVadPath, [&](const fakes::RecordedRequest&) {
    // An ASSERT_ would not compile here, since it returns nothing from a lambda that has to return
    // a reply.
    EXPECT_FALSE(fs::exists(partial));
    return file_reply(real_vad_model());
  });
  auto done = download_model_file(addresses.vad_model_url, dest, &check_vad_model_file);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dest), real_vad_model());
  // Exactly one name in the folder shows that the partial file was renamed, not copied.
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-silero-v5.1.2.bin"});
  const auto sent = server.requests("GET", kVadPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("authorization").has_value());
}

TEST_F(ModelFilesTest, AFailedDownloadPutsNothingInPlaceAndLeavesNothingBehind) {
  std::string wrong_model = real_vad_model();
  // XOR with a non-zero value always changes the byte. Length and magic stay as they were, so this
  // case gets as far as the checksum.
  wrong_model[1000] ^= 0x55;
  struct Case {
    FakeReply reply;
    std::string error;
  };
  // Each error is compared only as a prefix: the checksum text stops where the actual digest would
  // follow. The HTML body shows that status 200 is not enough: 6 + 12 + 7 = 25 bytes without the
  // magic.
  const Case cases[] = {
      {FakeReply{404, "missing"}, "Download failed with HTTP 404 Not Found"},
      {FakeReply{500, ""}, "Download failed with HTTP 500 Internal Server Error"},
      {FakeReply{599, "odd"}, "Download failed with HTTP 599 <unknown status code>"},
      {file_reply(""), "Downloaded file is not a ggml model (0 bytes)"},
      {file_reply("lmg"), "Downloaded file is not a ggml model (3 bytes)"},
      {FakeReply{200, "<html>rate limited</html>", "text/html"}, "Downloaded file is not a ggml model (25 bytes)"},
      {file_reply(wrong_model), "Downloaded file is not a usable model: the file does not match the pinned checksum (sha256 "},
      {file_reply(kGarbageWithMagic), "Downloaded file is not a usable model: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server.reply("GET", kVadPath, c.reply);
    auto done = download_model_file(addresses.vad_model_url, vad_model_path(app_dir), &check_vad_model_file);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().substr(0, c.error.size()), c.error);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(models_folder().empty()) << models_folder().front();
  }
  // The table stops before the digests, so this repeat checks that the message also names the
  // expected one.
  server.reply("GET", kVadPath, file_reply(wrong_model));
  auto done = download_model_file(addresses.vad_model_url, vad_model_path(app_dir), &check_vad_model_file);
  EXPECT_NE(done.error().find("expected " + std::string(kVadModelSha256) + ")"), std::string::npos) << done.error();

  // The whisper model is checked as its loader checks it: the magic alone is not enough.
  server.reply("GET", kWhisperPath, file_reply(kGarbageWithMagic));
  done = download_model_file(addresses.whisper_model_url, whisper_model_path(app_dir), &check_whisper_model_file);
  ASSERT_FALSE(done.has_value());
  // rfind with position 0 can match only at the start, so this is a starts-with test that leaves
  // the loader's own reason open.
  EXPECT_EQ(done.error().rfind("Downloaded file is not a usable model: ", 0), 0u) << done.error();
  EXPECT_TRUE(models_folder().empty()) << models_folder().front();
  server.reply("GET", kWhisperPath, file_reply(whisper_model()));
  done = download_model_file(addresses.whisper_model_url, whisper_model_path(app_dir), &check_whisper_model_file);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(whisper_model_path(app_dir)), whisper_model());
}

TEST_F(ModelFilesTest, TransportFailuresHaveTheirTexts) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no HTTP status exists to report.
  auto done = download_model_file("http://127.0.0.1:1/models/x.bin", vad_model_path(app_dir));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().rfind("Download request failed: error sending request", 0), 0u) << done.error();

  // A folder that cannot be made.
  std::ofstream(dir / "file") << "x";
  // "file" is a regular file, so no folder can be created beneath it.
  done = download_model_file(addresses.vad_model_url, dir / "file" / "models" / "m.bin");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Failed to create models dir: Not a directory");
}

// A model host whose answers break off mid-body, or stall after their head.
class BrokenHost {
 public:
  BrokenHost() {
    // One request per connection, so the stalled download does not share a connection with the one
    // that was cut.
    server_.set_keep_alive_max_count(1);
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // The piece starts with the magic and is 60,004 bytes long,
                                 // against the 1,048,576 announced, so only the missing remainder
                                 // marks the body as bad.
                                 const std::string piece = "lmgg" + std::string(60'000, '\x02');
                                 sink.write(piece.data(), piece.size());
                                 return false;  // the connection closes after 60 kB of 1 MiB
                               });
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 // Nothing more until the host shuts down.
                                 std::unique_lock lock(mutex_);
                                 // The predicate covers spurious wakeups and a stop that came
                                 // before the wait began. The 10 s cap ends the wait even without
                                 // a signal, and is far above the 1 s stall limit the test sets,
                                 // so the client gives up first.
                                 cv_.wait_for(lock, 10s, [this] { return stopping_; });
                                 return false;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server stops, so it needs its own thread. The port is
    // already known from the bind, and the loop below holds the constructor back until the server
    // runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~BrokenHost() {
    {
      // Setting the flag under the mutex keeps a provider from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Wake the stalled provider before stopping: the listening thread ends only after its handlers
    // do, so the join could otherwise last until the 10 s cap.
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  // Declared before the mutex and the flag, yet started only in the constructor body, when the
  // members below are already initialised.
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

TEST_F(ModelFilesTest, ABrokenOrStalledBodyIsAStreamErrorAndLeavesNoFile) {
  BrokenHost host;
  auto done = download_model_file(host.url("/cut"), vad_model_path(app_dir));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().rfind("Download stream error: ", 0), 0u) << done.error();
  EXPECT_TRUE(models_folder().empty());

  // The checker is null only to reach the options argument; the body never completes, so there
  // would be nothing to check.
  done = download_model_file(host.url("/stall"), vad_model_path(app_dir), nullptr,
                             DownloadOptions{.stall_limit = 1s});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().rfind("Download stream error: operation timed out", 0), 0u) << done.error();
  EXPECT_TRUE(models_folder().empty());
}

TEST_F(ModelFilesTest, EnsureModelsFetchesOnlyWhatIsMissingInOrder) {
  server.reply("GET", kWhisperPath, file_reply(whisper_model()));
  server.reply("GET", kVadPath, file_reply(real_vad_model()));

  // Only the whisper model missing: one request.
  fs::create_directories(models_dir(app_dir));
  // Needs the real bytes: a present file is checked too, and a dummy would be fetched again.
  std::ofstream(vad_model_path(app_dir), std::ios::binary) << real_vad_model();
  ASSERT_TRUE(ensure_models(app_dir, addresses).has_value());
  EXPECT_EQ(requests(kWhisperPath), 1u);
  EXPECT_EQ(requests(kVadPath), 0u);

  // Both present: nothing sent.
  ASSERT_TRUE(ensure_models(app_dir, addresses).has_value());
  EXPECT_EQ(server.requests().size(), 1u);

  // Both missing: both fetched, whisper first.
  fs::remove_all(models_dir(app_dir));
  ASSERT_TRUE(ensure_models(app_dir, addresses).has_value());
  const auto sent = server.requests();
  // One request from the first call plus two from this one; index 0 is the old whisper request, so
  // the order is read from 1 and 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].path, kWhisperPath);
  EXPECT_EQ(sent[2].path, kVadPath);
  EXPECT_EQ(read_file(vad_model_path(app_dir)), real_vad_model());
}

TEST_F(ModelFilesTest, EnsureModelsReportsWhichModelFailedAndALaterCallMends) {
  server.reply("GET", kWhisperPath, FakeReply{404, ""});
  server.reply("GET", kVadPath, file_reply(real_vad_model()));
  auto done = ensure_models(app_dir, addresses);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Model download failed: Download failed with HTTP 404 Not Found");
  EXPECT_EQ(requests(kVadPath), 0u);  // not looked at after the whisper failure
  EXPECT_TRUE(models_folder().empty());

  server.reply("GET", kWhisperPath, file_reply(whisper_model()));
  // Carries the magic, so it is refused by the model check and not by the test for a ggml file.
  server.reply("GET", kVadPath, file_reply("lmgg but not the model"));
  done = ensure_models(app_dir, addresses);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().rfind("VAD model download failed: Downloaded file is not a usable model: ", 0), 0u)
      << done.error();
  // The whisper model fetched in the same call stays, although the call as a whole failed.
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.en-q5_1.bin"});

  server.reply("GET", kVadPath, file_reply(real_vad_model()));
  ASSERT_TRUE(ensure_models(app_dir, addresses).has_value());
  EXPECT_EQ(models_folder(), (std::vector<std::string>{"ggml-silero-v5.1.2.bin", "ggml-small.en-q5_1.bin"}));
  // The 404 and the success; the third call kept the whisper model and fetched only the VAD model.
  EXPECT_EQ(requests(kWhisperPath), 2u);
}

// A present model that its loader would refuse is fetched again (and logged), never kept
// for good; a good one is left alone.
TEST_F(ModelFilesTest, EnsureModelsReplacesAPresentModelThatFailsItsCheck) {
  server.reply("GET", kWhisperPath, file_reply(whisper_model()));
  server.reply("GET", kVadPath, file_reply(real_vad_model()));
  std::string vad_damaged = real_vad_model();
  // Flips a single bit in the middle, leaving length and magic intact.
  vad_damaged[vad_damaged.size() / 2] ^= 0x40;
  fs::create_directories(models_dir(app_dir));
  std::ofstream(whisper_model_path(app_dir), std::ios::binary) << kGarbageWithMagic;
  std::ofstream(vad_model_path(app_dir), std::ios::binary) << vad_damaged;

  testing::internal::CaptureStderr();
  auto done = ensure_models(app_dir, addresses);
  // Ends the capture before the first assertion, because a failing ASSERT_ returns at once and
  // would leave stderr captured.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(whisper_model_path(app_dir)), whisper_model());
  EXPECT_EQ(read_file(vad_model_path(app_dir)), real_vad_model());
  EXPECT_NE(log.find("[model] ggml-small.en-q5_1.bin failed its check ("), std::string::npos) << log;
  EXPECT_NE(log.find("[model] ggml-silero-v5.1.2.bin failed its check (the file does not match the pinned checksum"),
            std::string::npos)
      << log;

  ASSERT_TRUE(ensure_models(app_dir, addresses).has_value());
  // One request per model from the first call; the replacements pass their check, so the second
  // call sends nothing.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ModelFilesTest, CallsThatWaitForTheLockFindTheFilesPresent) {
  FakeReply slow = file_reply(whisper_model());
  // Holds the first download open long enough for the other callers to arrive while it is still
  // running.
  slow.delay = 200ms;
  server.reply("GET", kWhisperPath, slow);
  server.reply("GET", kVadPath, file_reply(real_vad_model()));
  std::vector<std::thread> callers;
  // Sized before the threads start, so the elements do not move and each thread writes only its
  // own.
  std::vector<std::expected<void, std::string>> results(3);
  for (auto& r : results) callers.emplace_back([&] { r = ensure_models(app_dir, addresses); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  // Three callers but one request per model: those that waited look again once they have the lock,
  // and find usable files.
  EXPECT_EQ(requests(kWhisperPath), 1u);
  EXPECT_EQ(requests(kVadPath), 1u);
}

TEST_F(ModelFilesTest, TheApplicationsFolderAndAddressesAreUsed) {
  fakes::FakeShell shell;
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock,
               .app_data_dir = [this]() -> std::expected<fs::path, std::string> { return app_dir; }};
  app.addresses = addresses;
  server.reply("GET", kWhisperPath, file_reply(whisper_model()));
  server.reply("GET", kVadPath, file_reply(real_vad_model()));
  ASSERT_TRUE(ensure_models(app).has_value());
  EXPECT_TRUE(whisper_model_present(app_dir) && vad_model_present(app_dir));

  // Replacing the callback with one that fails shows that the folder is asked for on each call,
  // and that its error is passed on behind a prefix.
  app.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("HOME not set")); };
  EXPECT_EQ(ensure_models(app).error(), "no app_data_dir: HOME not set");
}

}  // namespace
}  // namespace orvane::transcribe
