// The sync with the backend against the local fake backend on 127.0.0.1.
//
// 1. Drain: 10,000 queued transcript-chunk rows of 100 meetings, sent by the real drain
//    passes (window read, payload parsing, one POST per batch, the batch's delete), timed
//    against a bare loop of the same POSTs (same bodies, same client, same header) made in
//    the same run, five rounds of each. Prints the number of requests and the ratio of
//    the medians (target: within 1.3x). As the floor of any drain whose passes run in
//    order (head, window, POST, delete, count), the queue statements of those passes
//    alone, bare, over the same 10,000 rows, and the ratio that POSTs plus them give.
// 2. Reliability: 10,000 rows again, of 50 meetings of 200 chunks, while the fake answers a seeded mix of 401, 404,
//    429, 503, stalls past the client's time limit, cut and garbage bodies (success
//    answers among them), and is restarted once mid-run. At the end every chunk's sync id
//    must have reached the fake, the queue must be empty, and every repeat must carry the
//    same body. Prints rows lost, repeats that differed, the repeats that stalls and cut
//    answers caused, the repeats that followed a success answer with a cut body (must be
//    0: the status decides), and the chunks that arrived after a later chunk of their
//    meeting had arrived in a request without them (must be 0: a meeting's changes reach
//    the backend in order).
// 3. Pull: 5,000 meetings in pages of 50 through the fresh-device pull, timed (target:
//    under 2 s), with a bare loop of the same GETs for reference.
// 4. Idle pass: a drain pass over 200,000 parked rows (none due), against a bare probe of
//    idx_sync_queue_ready and, for contrast, the walk of the table in id order that a head
//    query kept off the index makes. The head query's plan must use the index.
//
// Run: build-release/bench/sync_bench [drain] [reliability] [pull] [idle] 2>/dev/null (the
// drain's log lines go to stderr); no argument runs all four, any other argument is an
// error.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/session_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sync_queue.h"
#include "fakes/fake_server.h"
#include "fakes/identity.h"
#include "json/value.h"
#include "json/write.h"
#include "net/http.h"
#include "platform/data_protection.h"
#include "runtime/clock.h"
#include "support/bare_sqlite.h"
#include "sync/downloads.h"
#include "sync/drain.h"
#include "sync/pull.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using fakes::FakeReply;

constexpr int kMeetings = 100;
constexpr int kChunksPerMeeting = 100;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A folder, a database and a signed-in session for one part of the run.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  auth::SessionFile session;
  net::ServiceAddresses addresses;
  runtime::ManualClock clock{1'700'000'000'000};

  World(const std::string& name, const fakes::FakeServer& server) {
    dir = std::filesystem::temp_directory_path() / ("orvane-sync-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "roaming");
    auto opened = db::open_database("sqlite:" + (dir / "orvane.db").string() + "?mode=rwc");
    if (!opened) {
      std::fprintf(stderr, "open_database: %s\n", opened.error().message.c_str());
      std::exit(1);
    }
    pool = *opened;
    auto protector = std::make_shared<platform::DataProtector>(
        platform::DataProtectionOptions{.key_file = dir / "keys" / "key", .use_secret_service = false});
    session = auth::SessionFile{[d = dir]() -> std::expected<std::filesystem::path, std::string> {
                                  return d / "roaming";
                                },
                                protector};
    (void)auth::save_session_file(session, {"tok-1", "rt-1", "uid"});
    point_at(server);
  }
  ~World() {
    pool.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void point_at(const fakes::FakeServer& server) {
    addresses = net::ServiceAddresses{};
    addresses.backend = server.base_url() + "/backend";
    addresses.firebase_token = server.base_url();
    addresses.firebase_api_key = "key";
  }
  void queue_chunks(int meetings = kMeetings, int per_meeting = kChunksPerMeeting) {
    auto lease = pool->acquire();
    auto tx = db::Transaction::begin(**lease);
    for (int m = 0; m < meetings; ++m) {
      const std::string meeting = "meeting-" + std::to_string(m);
      for (int c = 0; c < per_meeting; ++c) {
        const std::string id = meeting + "-chunk-" + std::to_string(c);
        const std::string text = "and then we talked about the quarterly numbers for a while, chunk " + id;
        (void)db::enqueue_sync_op(**lease, "insert", "transcript_chunks", id,
                                  db::transcript_chunk_payload(id, meeting, text, c * 4000, c * 4000 + 3900, "mic",
                                                               "dev-1", 1),
                                  "dev-1", 1);
      }
    }
    (void)tx->commit();
  }
  std::int64_t queued() {
    auto lease = pool->acquire();
    return db::query_one(**lease, "SELECT COUNT(*) FROM sync_queue", [](db::Statement& st) { return st.int64(0); })
        .value_or(-1);
  }
};

// ---- 1. Drain against a bare loop ------------------------------------------------------

// The statements every pass runs on the queue, bare, until the queue is empty: the head,
// the window stepped to one row past the batch (every column read, as the drain decodes
// it), the batch's delete as one statement and the count. The rows must be the bench's
// queue, 100 consecutive chunk rows per meeting.
double queue_statements_seconds(sqlite3* db, std::int64_t now) {
  bench::Bare head(db, sync::kHeadSql), window(db, sync::kWindowSql), count(db, sync::kCountSql);
  bench::Bare remove(db, "DELETE FROM sync_queue WHERE id BETWEEN ? AND ?");
  const auto start = Clock::now();
  for (;;) {
    sqlite3_reset(*head);
    sqlite3_bind_int64(*head, 1, now);
    if (sqlite3_step(*head) != SQLITE_ROW) break;
    const std::int64_t first = sqlite3_column_int64(*head, 0);
    sqlite3_reset(*window);
    sqlite3_bind_int64(*window, 1, first);
    sqlite3_bind_int64(*window, 2, sync::kChunkWindow);
    std::int64_t last = first;
    for (int row = 0; row <= kChunksPerMeeting && sqlite3_step(*window) == SQLITE_ROW; ++row) {
      for (int c = 0; c < sqlite3_column_count(*window); ++c) (void)sqlite3_column_text(*window, c);
      if (row < kChunksPerMeeting) last = sqlite3_column_int64(*window, 0);
    }
    sqlite3_reset(*remove);
    sqlite3_bind_int64(*remove, 1, first);
    sqlite3_bind_int64(*remove, 2, last);
    if (sqlite3_step(*remove) != SQLITE_DONE) bench::bare_failed("delete", db);
    sqlite3_reset(*count);
    (void)sqlite3_step(*count);
  }
  return seconds_since(start);
}

void drain_throughput() {
  fakes::FakeServer server;
  std::vector<std::string> bodies;
  std::mutex mutex;
  for (int m = 0; m < kMeetings; ++m) {
    server.on("POST", "/backend/v1/meetings/meeting-" + std::to_string(m) + "/transcript",
              [&](const fakes::RecordedRequest& r) {
                std::lock_guard lock(mutex);
                bodies.push_back(r.body);
                return FakeReply{200, "{}"};
              });
  }
  World world("drain", server);
  std::atomic<std::int64_t> last_sync_at{0};
  sync::DrainEnv env{world.pool, sync::BackendEnv{auth::AuthEnv{world.session, world.addresses, world.clock}},
                     world.clock, {}, last_sync_at};

  // Rounds of drain then bare loop, so that a busy moment of the shared machine moves the
  // medians little.
  constexpr int kRounds = 5;
  std::vector<double> ours, reference, statements;
  sqlite3* bare_db = bench::open_bare(world.dir / "orvane.db");
  std::size_t requests = 0;
  for (int round = 0; round < kRounds; ++round) {
    world.queue_chunks();
    {
      std::lock_guard lock(mutex);
      bodies.clear();
    }
    sync::DrainState state;
    // A pass that finds nothing to send answers the idle sleep, as the drain's loop sees
    // it; the queue is counted only after the clock stops.
    const auto start = Clock::now();
    while (sync::drain_pass(env, state) != sync::kIdleSleep) {}
    ours.push_back(seconds_since(start));
    if (const auto left = world.queued(); left != 0) {
      std::fprintf(stderr, "drain: %lld rows left in the queue\n", static_cast<long long>(left));
      std::exit(1);
    }
    requests = bodies.size();

    // The same POSTs on the same client, bodies prepared beforehand.
    std::vector<net::Request> bare;
    for (int m = 0; m < kMeetings; ++m) {
      net::Request r{.method = "POST",
                     .url = world.addresses.backend + "/v1/meetings/meeting-" + std::to_string(m) + "/transcript"};
      r.headers = {{"Authorization", "Bearer tok-1"}, {"content-type", "application/json"}};
      r.body = bodies[static_cast<std::size_t>(m)];
      bare.push_back(std::move(r));
    }
    const auto bare_start = Clock::now();
    for (const auto& r : bare) (void)env.backend.client->send(r);
    reference.push_back(seconds_since(bare_start));

    world.queue_chunks();
    statements.push_back(queue_statements_seconds(bare_db, world.clock.now_unix_ms()));
    if (const auto left = world.queued(); left != 0) {
      std::fprintf(stderr, "drain: the bare statements left %lld rows\n", static_cast<long long>(left));
      std::exit(1);
    }
  }
  sqlite3_close_v2(bare_db);
  const double a = median(ours), b = median(reference), q = median(statements);
  std::printf("drain: %d rows in %zu requests, %.3f s; bare POST loop %.3f s; ratio %.2fx (target <= 1.3x); "
              "medians of %d rounds\n",
              kMeetings * kChunksPerMeeting, requests, a, b, a / b, kRounds);
  std::printf("drain: the passes' queue statements alone, bare, %.3f s (%.0f %% of the POSTs); POSTs and these in "
              "turn: %.2fx\n",
              q, 100 * q / b, (b + q) / b);
}

// ---- 2. Reliability under injected faults ---------------------------------------------

struct Ledger {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> accepted;  // chunk id -> each body it came with
  std::map<std::string, int> lost_answers;                    // chunk id -> accepted but the answer was lost
  std::map<std::string, bool> last_answer_cut;                // chunk id -> its last delivery got a cut 200
  std::map<std::string, int> highest_first;                   // meeting -> highest first chunk of a request
  std::int64_t repeats_after_cut_success = 0;
  std::int64_t out_of_order = 0;
  int faults[9] = {};
};

// "meeting-7-chunk-12" -> {"meeting-7", 12}.
std::pair<std::string, int> chunk_place(const std::string& id) {
  const auto at = id.rfind("-chunk-");
  return {id.substr(0, at), std::stoi(id.substr(at + 7))};
}

void reliability() {
  enum Fault { ok, unauthorized, not_found, rate_limit, kill_switch, stall, cut, garbage_500, garbage_200 };
  const char* names[] = {"ok", "401", "404", "429", "503", "stall", "cut body", "garbage 500", "garbage 200"};
  Ledger ledger;
  std::mt19937 rng(20261215);
  std::discrete_distribution<int> pick({62, 5, 4, 5, 2, 4, 4, 7, 7});

  auto handler = [&](const fakes::RecordedRequest& r) {
    std::lock_guard lock(ledger.mutex);
    const int fault = pick(rng);
    ++ledger.faults[fault];
    auto take = [&](bool answer_lost, bool cut_success = false) {
      auto body = json::parse_value(r.body);
      std::string meeting;
      int first = 0;
      for (const auto& chunk : (*body)["chunks"]) {
        const std::string id = chunk["id"].get<std::string>();
        const auto [m, index] = chunk_place(id);
        if (meeting.empty()) std::tie(meeting, first) = std::pair(m, index);
        // A request of this meeting began past this chunk, and this chunk was not in it:
        // an earlier change reaches the backend after a later one.
        if (auto h = ledger.highest_first.find(m); h != ledger.highest_first.end() && index < h->second)
          ++ledger.out_of_order;
        auto& seen = ledger.accepted[id];
        if (!seen.empty() && ledger.last_answer_cut[id]) ++ledger.repeats_after_cut_success;
        seen.push_back(json::write_value(chunk));
        ledger.last_answer_cut[id] = cut_success;
        if (answer_lost) ++ledger.lost_answers[id];
      }
      if (!meeting.empty()) {
        int& h = ledger.highest_first[meeting];
        h = std::max(h, first);
      }
    };
    switch (fault) {
      case unauthorized: return FakeReply{401, ""};
      case not_found: return FakeReply{404, "no such meeting"};
      case rate_limit: return FakeReply{429, ""};
      case kill_switch: return FakeReply{503, ""};
      case stall: take(true); return FakeReply{200, "{}", "application/json", std::chrono::milliseconds(400)};
      case cut: take(true, true); return FakeReply{200, "{\"ok\":tr", "application/json", {}, true};
      case garbage_500: return FakeReply{500, "\x01\xff<html>", "text/html"};
      // Taken, answered with text that is not JSON: still a success. (An HTML page would be
      // no answer of the backend, and the chunk sent again.)
      case garbage_200: take(false); return FakeReply{200, "not json>>>", "text/plain"};
      default: take(false); return FakeReply{200, "{}"};
    }
  };
  // Twice the chunks of a batch per meeting, so that a meeting's chunks travel in more
  // than one request and a back-off can come between them.
  constexpr int kFaultMeetings = 50, kFaultChunks = 200;
  auto install = [&](fakes::FakeServer& server) {
    for (int m = 0; m < kFaultMeetings; ++m) {
      server.on("POST", "/backend/v1/meetings/meeting-" + std::to_string(m) + "/transcript", handler);
    }
    server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("tok-2", "rt-2", "uid"));
  };

  auto server = std::make_unique<fakes::FakeServer>();
  const int port = server->port();
  install(*server);
  World world("reliability", *server);
  world.queue_chunks(kFaultMeetings, kFaultChunks);
  std::atomic<std::int64_t> last_sync_at{0};
  auto client = std::make_shared<net::Client>(net::ClientOptions{.request_timeout = std::chrono::milliseconds(250)});
  sync::DrainEnv env{world.pool,
                     sync::BackendEnv{auth::AuthEnv{world.session, world.addresses, world.clock}, client},
                     world.clock, {}, last_sync_at};
  sync::DrainState state;

  int passes = 0;
  int restart_at = 150, down_passes = 0;
  const auto start = Clock::now();
  while (world.queued() > 0 && passes < 200'000) {
    ++passes;
    if (passes == restart_at) server.reset();  // the fake goes away...
    if (!server && ++down_passes == 20) {      // ...and comes back on the same port
      server = std::make_unique<fakes::FakeServer>(port);
      install(*server);
    }
    const auto wait = sync::drain_pass(env, state);
    world.clock.advance(wait);
  }
  const double took = seconds_since(start);
  if (server) server.reset();

  std::int64_t lost = 0, differed = 0, repeats = 0, repeats_after_lost_answer = 0;
  for (int m = 0; m < kFaultMeetings; ++m) {
    for (int c = 0; c < kFaultChunks; ++c) {
      const std::string id = "meeting-" + std::to_string(m) + "-chunk-" + std::to_string(c);
      auto it = ledger.accepted.find(id);
      if (it == ledger.accepted.end()) {
        ++lost;
        continue;
      }
      const auto& seen = it->second;
      repeats += static_cast<std::int64_t>(seen.size()) - 1;
      for (const auto& body : seen) differed += body != seen.front() ? 1 : 0;
      if (seen.size() > 1) repeats_after_lost_answer += std::min<int>(ledger.lost_answers[id], int(seen.size()) - 1);
    }
  }
  std::printf("reliability: %d passes, %.1f s, %lld rows left in the queue\n", passes, took,
              static_cast<long long>(world.queued()));
  std::printf("  answers:");
  for (int f = 0; f < 9; ++f) std::printf(" %s %d;", names[f], ledger.faults[f]);
  std::printf(" fake restarted once after pass %d\n", restart_at);
  std::printf("  rows lost: %lld; rows whose repeats differed: %lld; repeats: %lld, of which caused by stalls "
              "or cut answers: %lld\n",
              static_cast<long long>(lost), static_cast<long long>(differed), static_cast<long long>(repeats),
              static_cast<long long>(repeats_after_lost_answer));
  std::printf("  repeats after a success answer with a cut body: %lld (target 0); chunks that arrived after a "
              "later chunk of their meeting: %lld (target 0)\n",
              static_cast<long long>(ledger.repeats_after_cut_success), static_cast<long long>(ledger.out_of_order));
}

// ---- 3. Pull of 5,000 meetings --------------------------------------------------------

void pull() {
  constexpr int kTotal = 5000;
  fakes::FakeServer server;
  std::vector<std::string> pages;
  for (int p = 0; p * 50 < kTotal; ++p) {
    json::Value page = json::Value::object();
    page["meetings"] = json::Value::array();
    for (int i = p * 50; i < (p + 1) * 50; ++i) {
      json::Value m = json::Value::object();
      m["id"] = "pulled-" + std::to_string(i);
      m["title"] = "Weekly sync number " + std::to_string(i);
      m["started_at"] = 1'600'000'000'000 + i * 3'600'000LL;
      m["ended_at"] = 1'600'000'000'000 + i * 3'600'000LL + 1'800'000;
      m["duration_ms"] = 1'800'000;
      m["device_id"] = "dev-remote";
      m["client_updated_at"] = 5;
      page["meetings"].push_back(m);
    }
    if ((p + 1) * 50 < kTotal) page["next_cursor"] = "page-" + std::to_string(p + 1);
    pages.push_back(json::write_value(page));
  }
  server.on("GET", "/backend/v1/meetings", [&](const fakes::RecordedRequest& r) {
    auto cursor = r.query_param("cursor");
    const std::size_t p = cursor ? std::stoul(cursor->substr(5)) : 0;
    return FakeReply{200, pages[p]};
  });
  server.reply("GET", "/backend/v1/folders", FakeReply{200, R"({"folders":[]})"});
  server.reply("GET", "/backend/v1/templates", FakeReply{200, R"({"templates":[]})"});
  World world("pull", server);
  std::atomic<std::uint64_t> generation{0};
  sync::PullEnv env{world.pool, sync::BackendEnv{auth::AuthEnv{world.session, world.addresses, world.clock}}, {},
                    sync::AccountGuard(generation)};
  const auto start = Clock::now();
  auto n = sync::hydrate_fresh_device(env);
  const double ours = seconds_since(start);

  const auto bare_start = Clock::now();
  for (std::size_t p = 0; p < pages.size(); ++p) {
    net::Request r{.method = "GET", .url = world.addresses.backend + "/v1/" + sync::meetings_page_path(
                                                                             p ? std::optional("page-" + std::to_string(p))
                                                                               : std::nullopt)};
    r.headers = {{"Authorization", "Bearer tok-1"}};
    (void)env.backend.client->send(r);
  }
  const double reference = seconds_since(bare_start);
  std::printf("pull: %llu meetings in %zu pages, %.3f s (target < 2 s); bare GET loop %.3f s\n",
              static_cast<unsigned long long>(n.value_or(0)), pages.size(), ours, reference);
}

// ---- 4. Idle pass over parked rows ----------------------------------------------------

// The median seconds of `rounds` runs of `run`.
template <class Run>
double median_seconds(int rounds, Run&& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(seconds_since(start));
  }
  return median(times);
}

void idle_pass() {
  constexpr int kParked = 200'000;
  fakes::FakeServer server;
  World world("idle", server);
  {
    auto lease = world.pool->acquire();
    auto tx = db::Transaction::begin(**lease);
    for (int i = 0; i < kParked; ++i) {
      const std::string id = "parked-" + std::to_string(i);
      (void)db::enqueue_sync_op(**lease, "update", "meetings", id, "{}", "dev-1", 1);
    }
    // Every row on back-off, as after a long outage.
    (void)db::execute(**lease, "UPDATE sync_queue SET next_attempt_at = ?", world.clock.now_unix_ms() + 3'600'000);
    (void)tx->commit();
  }

  sqlite3* bare_db = bench::open_bare(world.dir / "orvane.db");
  std::string plan;
  {
    bench::Bare explain(bare_db, "EXPLAIN QUERY PLAN " + std::string(sync::kHeadSql));
    sqlite3_bind_int64(*explain, 1, world.clock.now_unix_ms());
    while (sqlite3_step(*explain) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(*explain, 3));
      plan += "; ";
    }
  }
  if (plan.find("USING INDEX idx_sync_queue_ready") == std::string::npos || plan.find("TEMP B-TREE") != std::string::npos) {
    std::fprintf(stderr, "idle: the head query does not walk idx_sync_queue_ready: %s\n", plan.c_str());
    std::exit(1);
  }

  std::atomic<std::int64_t> last_sync_at{0};
  sync::DrainEnv env{world.pool, sync::BackendEnv{auth::AuthEnv{world.session, world.addresses, world.clock}},
                     world.clock, {}, last_sync_at};
  sync::DrainState state;
  constexpr int kRounds = 51;
  const double ours = median_seconds(kRounds, [&] {
    if (sync::drain_pass(env, state) != sync::kIdleSleep) {
      std::fprintf(stderr, "idle: a pass found a row to send\n");
      std::exit(1);
    }
  });
  auto bare_query = [&](const char* sql) {
    bench::Bare st(bare_db, sql);
    return median_seconds(kRounds, [&] {
      sqlite3_reset(*st);
      sqlite3_bind_int64(*st, 1, world.clock.now_unix_ms());
      (void)sqlite3_step(*st);
    });
  };
  const double probe = bare_query("SELECT id FROM sync_queue WHERE next_attempt_at <= ? ORDER BY next_attempt_at LIMIT 1");
  const double walk = bare_query("SELECT * FROM sync_queue WHERE +next_attempt_at <= ? ORDER BY id LIMIT 1");
  sqlite3_close_v2(bare_db);
  std::printf("idle: a pass over %d parked rows %.3f ms; bare index probe %.3f ms (ratio %.1fx); a walk in id order "
              "off the index %.3f ms; plan: %s\n",
              kParked, ours * 1e3, probe * 1e3, ours / probe, walk * 1e3, plan.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::pair<std::string, void (*)()>> sections = {
      {"drain", drain_throughput}, {"reliability", reliability}, {"pull", pull}, {"idle", idle_pass}};
  std::set<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool known = std::any_of(sections.begin(), sections.end(), [&](const auto& s) { return s.first == arg; });
    if (!known) {
      std::fprintf(stderr, "sync_bench: unknown argument '%s'; sections are drain, reliability, pull and idle\n",
                   arg.c_str());
      return 2;
    }
    chosen.insert(arg);
  }
  net::init_curl();
  for (const auto& [name, run] : sections) {
    if (chosen.empty() || chosen.count(name)) run();
  }
  return 0;
}
