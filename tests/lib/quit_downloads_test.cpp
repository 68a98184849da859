// At the program's end every request is given up (net::cancel_all_requests); so are the
// downloads that do not go through net::Client, at once instead of at their stall limit.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "net/transfer.h"
#include "support/test_dir.h"
#include "transcribe/models.h"
#include "update/fetch.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

struct StalledDownload {
  const char* name;
  // Downloads `url` (into `dir` when it writes a file): the error text, or none.
  std::optional<std::string> (*run)(const std::string& url, const std::filesystem::path& dir);
  const char* error;  // how the error of the given-up download begins
};

void PrintTo(const StalledDownload& c, std::ostream* os) { *os << c.name; }

std::optional<std::string> model_download(const std::string& url, const std::filesystem::path& dir) {
  auto done = transcribe::download_model_file(url, dir / "models" / "model.bin");
  return done ? std::nullopt : std::optional(done.error());
}

std::optional<std::string> update_download(const std::string& url, const std::filesystem::path&) {
  auto done = update::fetch_text(url, update::FetchLimits{.max_bytes = 1 << 20, .allow_loopback_http = true});
  return done ? std::nullopt : std::optional(done.error());
}

// Runs in a child process (cancelling every request is for good) and ends it: code 0
// when the download gave up in time with its error, else 1 with what went wrong.
[[noreturn]] void give_up_stalled_download(const StalledDownload& c) {
  std::optional<std::string> problem;
  {
    test::TestDir dir;
    fakes::FakeServer server;
    // Longer than the downloads' stall limits (60 s), far longer than the wait below.
    server.reply("GET", "/stall", fakes::FakeReply{.status = 200, .body = "late", .delay = 120s});
    auto done = std::async(std::launch::async, [&] { return c.run(server.base_url() + "/stall", dir.path()); });
    for (auto until = std::chrono::steady_clock::now() + 60s; server.requests("GET", "/stall").empty();) {
      if (std::chrono::steady_clock::now() >= until) {
        std::cerr << "the download never arrived" << std::endl;
        ::_exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
    net::cancel_all_requests();
    if (done.wait_for(30s) != std::future_status::ready) {
      std::cerr << "the download still ran 30 s after the cancel" << std::endl;
      ::_exit(1);
    }
    const auto error = done.get();
    if (!error) {
      problem = "the download succeeded";
    } else if (!error->starts_with(c.error)) {
      problem = "the download failed with: " + *error;
    }
  }
  if (problem) std::cerr << *problem << std::endl;
  ::_exit(problem ? 1 : 0);
}

struct QuitDownloadsTest : ::testing::TestWithParam<StalledDownload> {};

TEST_P(QuitDownloadsTest, AStalledDownloadGivesUpAtOnce) {
  // A fresh process runs the body: the fake server's threads do not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(give_up_stalled_download(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, QuitDownloadsTest,
    ::testing::Values(StalledDownload{"TheModel", &model_download, "Download stream error: cancelled"},
                      StalledDownload{"TheUpdate", &update_download, "download failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
