// One test's library world: a database in a fresh folder, the application handle with a
// manual clock, every library command registered, and helpers to call a command through
// the dispatcher and to look at the tables.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/library.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sync_queue.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/test_dir.h"

namespace orvane::test {

// `s` written `n` times.
inline std::string repeat(std::string_view s, int n) {
  // A count of zero or less gives an empty string.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The base of the library command tests. A subclass with its own SetUp must run this one first,
// because `exec`, `count` and `queue` take a connection from the pool that it stores.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::open_database(dir.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    app.pool.store(*pool);
    commands::register_library_commands(app.commands);
  }
  // Stops the tasks while the members they may use still exist.
  void TearDown() override { rt.shutdown(); }

  // Blocks until the handler replies, for which it checks ten seconds. An error reply is returned
  // without failing the test, so refusals can be compared too.
  ipc::Reply call(const std::string& name, const json::Value& args = json::Value::object()) {
    std::promise<ipc::Reply> promise;
    auto answer = promise.get_future();
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{name, args, "main", {}},
                                    [&promise](ipc::Reply r) { promise.set_value(std::move(r)); }))
        << name;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return answer.get();
  }
  // The parsed JSON answer of a call that must succeed.
  json::Value ok(const std::string& name, const json::Value& args = json::Value::object()) {
    ipc::Reply r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
    // The failure is already recorded; a null lets the test go on without parsing a missing
    // answer.
    if (!r) return nullptr;
    return json::parse_value(*r).value();
  }
  static ipc::Reply error(std::string text) { return std::unexpected(std::move(text)); }

  void exec(std::string_view sql) {
    auto lease = app.pool.load()->acquire();
    ASSERT_TRUE((*lease)->exec(sql).has_value()) << sql << ": " << (*lease)->error().message;
  }
  std::int64_t count(std::string_view sql) {
    // A failed query gives -1, which no COUNT can equal, so it cannot pass for an empty table.
    auto lease = app.pool.load()->acquire();
    return db::query_one(**lease, sql, [](db::Statement& s) { return s.int64(0); }).value_or(-1);
  }
  std::vector<db::SyncQueueRow> queue() {
    auto lease = app.pool.load()->acquire();
    // Ordered by id, so tests can address rows by index.
    auto st = (*lease)->prepare("SELECT * FROM sync_queue ORDER BY id");
    std::vector<db::SyncQueueRow> rows;
    while (st && st->step().value_or(false)) rows.push_back(db::read_sync_queue_row(*st).value());
    return rows;
  }

  // Members are destroyed in reverse order, so `app`, which refers to those above it and reads
  // `dir` through its lambda, must stay last.
  TestDir dir;
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(dir.path());
               }};
};

}  // namespace orvane::test
