// A library read while backend calls stall. Four task threads; the fake backend on
// 127.0.0.1 holds four hydrations (and a share call for a meeting stored on the device)
// without answering. The page's library read (list_meetings, first page of 200 meetings)
// is timed through the dispatcher, first with the backend idle as the reference of the
// same run, then while the calls stall. Prints the median and the slowest of each and
// their ratio (target: the median during the stalls within 2x of the idle one); exits
// non-zero when the target is missed.
//
// Run: build/bench/stalled_backend_bench 2>/dev/null (the commands' log lines go to stderr).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/session_store.h"
#include "commands/library.h"
#include "commands/sync.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "fakes/fake_server.h"
#include "lib/dispatcher.h"
#include "platform/data_protection.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/no_windows.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kMeetings = 200;
constexpr int kStalledHydrations = 4;
constexpr int kReads = 200;
// The meeting whose share call stalls: one of the stored meetings, as the share commands
// ask only about meetings of the local database.
const std::string kSharedMeeting = "meeting-0";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "stalled_backend_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Timing {
  double median_ms, max_ms;
};

Timing summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// Sends one call; the answer comes through the future.
std::future<ipc::Reply> send(state::App& app, const std::string& name, json::Value args) {
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto answer = promise->get_future();
  if (!lib::invoke_handler(app, ipc::Call{name, std::move(args), "main", {}},
                           [promise](ipc::Reply r) { promise->set_value(std::move(r)); }))
    fail("no command " + name);
  return answer;
}

Timing time_reads(state::App& app) {
  std::vector<double> ms;
  for (int i = 0; i < kReads; ++i) {
    const auto start = Clock::now();
    ipc::Reply reply = send(app, "list_meetings", json::Value::object()).get();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply) fail("list_meetings: " + reply.error());
  }
  return summarise(std::move(ms));
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-stall-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "roaming");

  bool met = false;
  fakes::FakeServer server;
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  const auto stall = [&](const std::string& method, const std::string& path, fakes::FakeReply reply) {
    reply.delay = std::chrono::seconds(600);
    server.on(method, path, [&, reply](const fakes::RecordedRequest&) {
      {
        std::lock_guard lock(mutex);
        ++arrived;
      }
      arrived_cv.notify_all();
      return reply;
    });
  };

  {
    bench::NoWindows shell;
    runtime::Runtime rt{{.task_threads = 4, .blocking_threads = 1}};
    runtime::SystemClock clock;
    state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
    auto opened = db::open_database("sqlite:" + (dir / "orvane.db").string() + "?mode=rwc");
    if (!opened) fail("open_database: " + opened.error().message);
    {
      auto lease = (*opened)->acquire();
      if (!lease) fail(lease.error().message);
      for (int m = 0; m < kMeetings; ++m) {
        auto done = db::execute(**lease,
                                "INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status) "
                                "VALUES (?, ?, ?, ?, 60000, 'done')",
                                "meeting-" + std::to_string(m), "Weekly sync " + std::to_string(m),
                                std::int64_t{1'700'000'000'000} + std::int64_t{m} * 3'600'000,
                                std::int64_t{1'700'000'060'000} + std::int64_t{m} * 3'600'000);
        if (!done) fail(done.error().message);
      }
    }
    app.pool.store(*opened);
    auto protector = std::make_shared<platform::DataProtector>(
        platform::DataProtectionOptions{.key_file = dir / "keys" / "key", .use_secret_service = false});
    app.session_file = auth::SessionFile{
        [d = dir]() -> std::expected<std::filesystem::path, std::string> { return d / "roaming"; }, protector};
    if (!auth::save_session_file(app.session_file, {"tok-1", "rt-1", "uid"})) fail("cannot store the session");
    app.addresses.backend = server.base_url() + "/backend";
    commands::register_library_commands(app.commands);  // the share commands among them
    commands::register_sync_commands(app.commands);

    const Timing idle = time_reads(app);

    std::vector<std::future<ipc::Reply>> stalled;
    for (int i = 0; i < kStalledHydrations; ++i) {
      const std::string id = "remote-" + std::to_string(i);
      stall("GET", "/backend/v1/meetings/" + id + "/transcript", {200, "[]"});
      stalled.push_back(send(app, "hydrate_meeting", json::Value{{"meetingId", id}}));
    }
    stall("POST", "/backend/v1/meetings/" + kSharedMeeting + "/share", {200, R"({"token":"t","url":"u"})"});
    stalled.push_back(send(app, "create_share", json::Value{{"meetingId", kSharedMeeting}}));
    {
      std::unique_lock lock(mutex);
      if (!arrived_cv.wait_for(lock, std::chrono::seconds(60),
                               [&] { return arrived == kStalledHydrations + 1; })) {
        // A call that was refused has answered already: its answer says why.
        std::string answered;
        for (auto& answer : stalled)
          if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            ipc::Reply reply = answer.get();
            answered += reply ? std::string("; one answered at once") : "; one answered: " + reply.error();
          }
        fail("after 60 s only " + std::to_string(arrived) + " of " + std::to_string(kStalledHydrations + 1) +
             " stalled calls had reached the backend" + answered);
      }
    }

    const Timing during = time_reads(app);
    server.release_stalls();
    for (auto& answer : stalled)
      if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        fail("a stalled call had not answered 60 s after the backend let it go");

    std::printf("library read (list_meetings, %d meetings, %d reads), 4 task threads\n", kMeetings, kReads);
    std::printf("  backend idle:                      median %.3f ms, slowest %.3f ms\n", idle.median_ms, idle.max_ms);
    std::printf("  %d hydrations + 1 share stalled:    median %.3f ms, slowest %.3f ms\n", kStalledHydrations,
                during.median_ms, during.max_ms);
    const double ratio = during.median_ms / idle.median_ms;
    std::printf("  ratio stalled/idle (median):        %.2fx\n", ratio);
    std::printf("  target: within 2x of idle:          %s\n", ratio <= 2.0 ? "met" : "MISSED");
    met = ratio <= 2.0;
    rt.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return met ? 0 : 1;
}
