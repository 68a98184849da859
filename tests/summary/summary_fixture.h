// One test's summaries world: an application handle on a fresh database, a fake backend
// whose summarisation endpoint the test scripts, a stored session, and a page channel
// that records what it is sent and can play a page that has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "auth/session_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "fakes/fake_server.h"
#include "json/value.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"

namespace orvane::test {

using namespace std::chrono_literals;

inline constexpr const char* kSummarizeRoute = "/backend/v1/summarize";
// The start time that add_meeting gives a meeting unless the test passes its own.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

// A page's channel: keeps every message; while `gone` is set it takes nothing.
class SummaryPage : public ipc::Channel {
 public:
  // Drops the result, so a message sent to a page that has gone is lost without a sign; callers
  // that need to know use try_send.
  void send(std::string json_text) override { (void)try_send(std::move(json_text)); }
  bool try_send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    // The flag is read under the same lock as the append, so once set_gone(true) has returned no
    // further message is kept.
    if (gone_) return false;
    // value() throws when the text is not JSON, so a malformed message fails loudly instead of
    // being recorded.
    messages_.push_back(json::parse_value(json_text).value());
    return true;
  }
  void set_gone(bool gone) {
    std::lock_guard lock(mutex_);
    gone_ = gone;
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // sending.
  std::vector<json::Value> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // "SummaryProgress:reading_transcript", "SummaryError:<message>", "SummaryReady".
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      std::string t = m.at("type").get<std::string>();
      if (t == "SummaryProgress") t += ":" + m.at("data").at("state").get<std::string>();
      if (t == "SummaryError") t += ":" + m.at("data").at("message").get<std::string>();
      out.push_back(t);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::vector<json::Value> messages_;
};

// A summarisation answer as the endpoint gives it.
inline std::string summary_answer(const std::string& title_json, const std::string& items_json,
                                  const std::string& text = "The summary.") {
  // The title and the items are pasted in as raw JSON, so a title needs its own quotes or is null.
  // The text is put between quotes without escaping and must hold no quote or backslash. With
  // "null" and "[]" the result is {"title":null,"summary_text":"The
  // summary.","model_used":"gpt-x","action_items":[]}.
  return R"({"title":)" + title_json + R"(,"summary_text":")" + text + R"(","model_used":"gpt-x","action_items":)" +
         items_json + "}";
}

// A handler that holds its answer until the test lets it go.
struct Gate {
  std::promise<void> opened;
  // Shared, so that several handlers can wait on the one gate. It must be declared after `opened`,
  // from which it is initialised.
  std::shared_future<void> open = opened.get_future().share();
  std::atomic<int> arrived{0};
  // May be called once per gate: a second set_value on the same promise throws.
  void release() { opened.set_value(); }
};

// The member order matters. `app` is built from the shell, the runtime and the clock inside
// `auth`, so these come before it and are destroyed after it. The database helpers each take a
// lease from the app's pool for the length of one call.
struct SummaryFixture : ::testing::Test {
  AuthFixture auth;
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
  // The lambda works out the data directory when it is called, and it captures this fixture, so
  // the handle must not outlive it.
  state::App app{.shell = shell, .runtime = rt, .clock = auth.clock, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(data_dir());
               }};

  void SetUp() override {
    std::filesystem::create_directories(data_dir());
    auto pool = db::open_database(auth.dir.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    app.pool.store(*pool);
    // The same path that sign_in() and sign_out() write and delete, which is how those helpers
    // change what the application sees as its session.
    app.session_file = auth.session;
    app.addresses = auth.addresses;
    sign_in();
  }
  void TearDown() override {
    // Stalled replies are let go first, since a task still waiting for one could hold up the
    // shutdown. The runtime is shut down here, before the members that its tasks may use are
    // destroyed.
    auth.server.release_stalls();
    rt.shutdown();
  }

  // A failed assertion in this and the other void helpers ends only the helper; the calling test
  // runs on, already marked as failed.
  void sign_in() { ASSERT_TRUE(auth::save_session_file(auth.session, {"id-1", "rt-1", "uid-1"}).has_value()); }
  void sign_out() { ASSERT_TRUE(auth::delete_session_file(auth.session).has_value()); }

  std::filesystem::path data_dir() const { return auth.dir / "data"; }
  std::shared_ptr<db::Pool> pool() { return app.pool.load(); }

  void answer(fakes::FakeReply reply) { auth.server.reply("POST", kSummarizeRoute, std::move(reply)); }
  std::vector<fakes::RecordedRequest> requests() const { return auth.server.requests("POST", kSummarizeRoute); }

  void exec(std::string_view sql) {
    auto lease = pool()->acquire();
    ASSERT_TRUE(lease);
    auto r = (*lease)->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // A null title is stored as SQL NULL, not as an empty string, so tests can tell an untitled
  // meeting from one with an empty title.
  void add_meeting(const std::string& id, std::int64_t started_at = kNow, const char* title = nullptr) {
    auto lease = pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(db::execute(**lease, "INSERT INTO meetings (id, title, started_at, status) VALUES (?, ?, ?, 'done')",
                            id, title ? std::optional<std::string>(title) : std::nullopt, started_at));
  }
  // Each chunk lasts 1000 ms, so a start of 0 gives an end of 1000. It is stored as final, and
  // `filtered` goes in as 0 or 1.
  void add_chunk(const std::string& meeting, const std::string& text, std::int64_t start_ms,
                 const std::string& speaker = "you", bool filtered = false) {
    auto lease = pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(db::execute(**lease,
                            "INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, "
                            "device_id, client_updated_at, filtered) VALUES (?, ?, ?, ?, ?, 1, 'd', 0, ?)",
                            meeting, text, start_ms, start_ms + 1000, speaker, static_cast<std::int64_t>(filtered)));
  }
  // A failed query gives -1, which no COUNT returns, so a test that expects 0 cannot pass because
  // of an SQL error.
  std::int64_t count(std::string_view sql) {
    auto lease = pool()->acquire();
    return db::query_one(**lease, sql, [](db::Statement& s) { return s.int64(0); }).value_or(-1);
  }
  // A failed query, no row and a NULL column all come back as nullopt; a test that must tell them
  // apart needs count() as well.
  std::optional<std::string> text(std::string_view sql) {
    auto lease = pool()->acquire();
    auto r = db::query_optional(**lease, sql, [](db::Statement& s) { return s.opt_text(0); });
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  // A failed query gives an empty list, the same as a query that finds no rows.
  std::vector<std::string> texts(std::string_view sql) {
    auto lease = pool()->acquire();
    return db::query_all(**lease, sql, [](db::Statement& s) { return s.text(0); }).value_or(std::vector<std::string>{});
  }
};

}  // namespace orvane::test
