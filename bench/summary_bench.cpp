// Summaries under load, each against a reference measured in the same run.
//
// 1. Preparing the request of a 10-hour meeting (7,200 transcript rows of about 15 words:
//    read, label, cap at 200,000 bytes, serialise the body) against reading its rows
//    alone. Target: within 2x.
// 2. A read command through the dispatcher while two summaries stall on the fake backend,
//    against the same command idle. Target: within 2x. No read command of the library is
//    registered in this build, so the benchmark registers get_meeting itself as a plain
//    body over get_meeting_row and the meeting-lookup writer.
// 3. Shutdown of the runtime while an automatic summary stalls on the fake backend.
//    Target: under 1 s.
//
// Each figure is the median of its repetitions; the program prints the ratios and exits
// non-zero when a target is missed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.h"
#include "commands/summary.h"
#include "db/open.h"
#include "db/queries.h"
#include "ipc/command_table.h"
#include "lib/dispatcher.h"
#include "platform/data_protection.h"
#include "records/meetings.h"
#include "records/summarization.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "summary/auto.h"
#include "summary/generator.h"
#include "summary/prompt.h"

#include <httplib.h>
#include "support/bounded_wait.h"
#include "support/no_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;


class NullChannel final : public ipc::Channel {
 public:
  void send(std::string) override {}
};

// The summarisation endpoint, stalling every request until released.
class StallingBackend {
 public:
  StallingBackend() {
    server_.set_keep_alive_max_count(1);
    server_.Post("/backend/v1/summarize", [this](const httplib::Request&, httplib::Response& res) {
      ++arrived_;
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return released_; });
      res.status = 503;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!bench::wait_until([this] { return server_.is_running(); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "summary_bench: gave up after 60 s waiting for the fake backend to listen\n");
      std::_Exit(1);
    }
  }
  ~StallingBackend() {
    release();
    server_.stop();
    thread_.join();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backend"; }
  int arrived() const { return arrived_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> arrived_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

template <class F>
double median_ms(int reps, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("orvane-summary-bench-" + std::to_string(::getpid()));
  bench::NoWindows shell{true};
  runtime::SystemClock clock;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
  state::App app{.shell = shell, .runtime = *rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<fs::path, std::string>(dir / "data");
               }};
  StallingBackend backend;

  World() {
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "roaming");
    auto pool = db::open_database("sqlite:" + (dir / "orvane.db").string() + "?mode=rwc");
    if (!pool) std::abort();
    app.pool.store(*pool);
    app.addresses.backend = backend.base();
    app.session_file = auth::SessionFile{
        [this]() -> std::expected<fs::path, std::string> { return dir / "roaming"; },
        std::make_shared<platform::DataProtector>(
            platform::DataProtectionOptions{.key_file = dir / "key", .use_secret_service = false})};
    (void)auth::save_session_file(app.session_file, {"id", "rt", "uid"});
  }
  ~World() {
    backend.release();
    rt->shutdown();
    fs::remove_all(dir);
  }
};

void seed_long_meeting(db::Pool& pool, const std::string& id) {
  auto lease = pool.acquire();
  (void)db::execute(**lease, "INSERT INTO meetings (id, started_at, status) VALUES (?, 0, 'done')", id);
  (void)(*lease)->exec("BEGIN");
  std::mt19937 rng(7);
  const char* words[] = {"budget", "launch", "review", "customer", "we", "should", "the", "next", "quarter",
                         "team", "hire", "support", "plan", "numbers", "agreed", "ship", "week", "design"};
  for (int i = 0; i < 7200; ++i) {  // a segment every 5 s for 10 hours
    std::string text;
    for (int w = 0; w < 15; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
    (void)db::execute(**lease,
                      "INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, "
                      "device_id, client_updated_at, filtered) VALUES (?, ?, ?, ?, ?, 1, 'd', 0, 0)",
                      id, text, static_cast<std::int64_t>(i) * 5000, static_cast<std::int64_t>(i) * 5000 + 4000,
                      std::string(i % 3 ? "them" : "you"));
  }
  (void)(*lease)->exec("COMMIT");
}

ipc::Reply invoke(state::App& app, const std::string& command, const std::string& args) {
  std::promise<ipc::Reply> promise;
  auto future = promise.get_future();
  auto channel = std::make_shared<NullChannel>();
  if (!lib::invoke_handler(app,
                           ipc::Call{command, json::parse_value(args).value(), "main",
                                     [channel](std::int64_t) -> ipc::ChannelPtr { return channel; }},
                           [&promise](ipc::Reply r) { promise.set_value(std::move(r)); }))
    return std::unexpected("no command " + command);
  return future.get();
}

// How long a summary may take to reach the fake backend; on a loaded machine it takes
// well under a second.
constexpr auto kArrivalLimit = std::chrono::seconds(60);

// Ends the program after a wait that ran out: what it waited for, how many summaries had
// reached the backend, and the answer of each command that ended instead of stalling.
[[noreturn]] void gave_up(const std::string& what, int arrived, std::vector<std::future<ipc::Reply>>& commands) {
  std::fprintf(stderr, "summary_bench: gave up after %llds waiting for %s: %d request(s) arrived\n",
               static_cast<long long>(kArrivalLimit.count()), what.c_str(), arrived);
  for (auto& command : commands) {
    if (command.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    const ipc::Reply reply = command.get();
    std::fprintf(stderr, "  a summary command answered: %s\n", reply ? "success" : reply.error().c_str());
  }
  std::fflush(stdout);
  std::_Exit(1);  // the stalled requests would hold the runtime's shutdown up
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "summary_bench takes no arguments\n");
    return 2;
  }
  bool ok = true;
  World world;
  auto pool = world.app.pool.load();
  seed_long_meeting(*pool, "long");

  // 1. Preparing the request against reading the rows.
  std::size_t body_size = 0;
  for (int i = 0; i < 3; ++i) (void)db::read_transcript_chunks(*pool, "long");  // warm the page cache
  const double read_ms = median_ms(15, [&] { (void)db::read_transcript_chunks(*pool, "long"); });
  const double prepare_ms = median_ms(15, [&] {
    auto chunks = db::read_transcript_chunks(*pool, "long");
    auto participants = db::read_participants(*pool, "long").value_or(std::vector<records::Participant>{});
    const std::string capped = summary::cap_transcript(summary::labelled_transcript(*chunks, participants));
    const std::string body =
        records::write_summarize_request({.transcript = capped, .language = std::string_view("en")});
    body_size = body.size();
  });
  const double prepare_ratio = prepare_ms / read_ms;
  std::printf("prepare 10 h request: %.2f ms, read rows alone: %.2f ms, ratio %.2f (target <= 2), body %zu bytes\n",
              prepare_ms, read_ms, prepare_ratio, body_size);
  ok &= prepare_ratio <= 2.0;

  // 2. A read command while two summaries stall.
  world.app.commands.add<"get_meeting">(
      [](state::App&, std::string id, std::shared_ptr<db::Pool> p) -> std::expected<ipc::JsonText, std::string> {
        auto row = db::get_meeting_row(*p, id);
        if (!row) return std::unexpected(row.error().message);
        return ipc::JsonText{records::write_meeting_lookup(*row)};
      });
  commands::register_summary_commands(world.app.commands);
  const std::string get_args = R"({"meetingId":"long"})";
  if (!invoke(world.app, "get_meeting", get_args)) std::puts("get_meeting failed");
  const double idle_ms = median_ms(200, [&] { (void)invoke(world.app, "get_meeting", get_args); });
  {
    auto lease = pool->acquire();
    for (const char* id : {"s1", "s2"}) {
      (void)db::execute(**lease, "INSERT INTO meetings (id, started_at, status) VALUES (?, 0, 'done')", std::string(id));
      (void)db::execute(**lease,
                        "INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, "
                        "device_id, client_updated_at, filtered) VALUES (?, 'words', 0, 1, 'you', 1, 'd', 0, 0)",
                        std::string(id));
    }
  }
  std::vector<std::future<ipc::Reply>> stalled;
  for (const char* id : {"s1", "s2"})
    stalled.push_back(std::async(std::launch::async, [&world, id] {
      // The page's reference to its progress channel, as the front end sends it.
      return invoke(world.app, "generate_summary",
                    std::string(R"({"meetingId":")") + id + R"(","onCapture":")" + std::string(ipc::kChannelPrefix) +
                        R"(1"})");
    }));
  if (!bench::wait_until([&] { return world.backend.arrived() >= 2; }, kArrivalLimit))
    gave_up("two stalled summaries to reach the fake backend", world.backend.arrived(), stalled);
  const double busy_ms = median_ms(200, [&] { (void)invoke(world.app, "get_meeting", get_args); });
  const double busy_ratio = busy_ms / idle_ms;
  std::printf("get_meeting idle: %.3f ms, with two stalled summaries: %.3f ms, ratio %.2f (target <= 2)\n", idle_ms,
              busy_ms, busy_ratio);
  ok &= busy_ratio <= 2.0;

  // 3. Shutdown with stalled summaries (the two commands above and one automatic run).
  summary::spawn_auto_summary(world.app, "long");
  if (!bench::wait_until([&] { return world.backend.arrived() >= 3; }, kArrivalLimit))
    gave_up("the automatic summary to reach the fake backend", world.backend.arrived(), stalled);
  const auto t0 = Clock::now();
  world.rt->shutdown();
  const double shutdown_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (auto& f : stalled)
    if (f.wait_for(kArrivalLimit) != std::future_status::ready)
      gave_up("a stalled summary command to answer after the shutdown", world.backend.arrived(), stalled);
  std::printf("shutdown with three stalled summaries: %.1f ms (target < 1000)\n", shutdown_ms);
  ok &= shutdown_ms < 1000;

  std::puts(ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
