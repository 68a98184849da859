/*
 * Pins down how connections are lent out and what the thin layer over SQLite does with values,
 * missing rows and transactions. The PoolTest cases work on a real file, because several
 * connections must see the same data; they set small limits or short times to force waiting,
 * time-outs and replacement. A lease goes back to the pool when it is destroyed, so the inner
 * blocks in these tests decide when that happens. The Statements cases need no pool and use one
 * in-memory connection, whose data lasts only as long as the connection.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/test_dir.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  std::string url() const { return dir_.url(); }
  test::TestDir dir_;
};

TEST_F(PoolTest, CreatesTheFileAndTwoConnectionsServeWhileAThirdWaits) {
  auto pool = Pool::connect(url(), {.acquire_timeout = 5s});
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  EXPECT_TRUE(fs::exists(dir_ / "orvane.db"));
  // Connecting opens one connection at once, which also creates the file. The second is opened
  // only when it is asked for.
  EXPECT_EQ((*pool)->open_connections(), 1u);

  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*pool)->open_connections(), 2u);

  std::atomic<bool> third_got_one{false};
  // The waiting runs on another thread, so this one is free to give a connection back. If an
  // assertion ends the test early, the future's destructor waits for the thread, so the captured
  // references stay valid.
  auto third = std::async(std::launch::async, [&] {
    auto c = (*pool)->acquire();
    third_got_one = c.has_value();
    return c.has_value();
  });
  // Long enough for the thread to reach acquire(), and far below the 5 s after which it would give
  // up.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_got_one.load());  // still waiting: both are on loan
  { auto release = std::move(*a); }
  EXPECT_TRUE(third.get());
  EXPECT_EQ((*pool)->open_connections(), 2u);  // the freed one was reused, none opened
}

TEST_F(PoolTest, WaitEndsWithTheTimeOutError) {
  // With a limit of one and that one on loan to this same thread, the second acquire() can only
  // time out.
  auto pool = Pool::connect(url(), {.max_connections = 1, .acquire_timeout = 50ms});
  ASSERT_TRUE(pool.has_value());
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value());
  auto waited = (*pool)->acquire();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message, kPoolTimedOut);
}

TEST_F(PoolTest, EveryConnectionHasForeignKeysOnAndNormalSync) {
  auto pool = Pool::connect(url());
  ASSERT_TRUE(pool.has_value());
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();  // the second connection, opened under load
  // SQLite keeps both settings per connection, not in the file, so checking only the first one
  // would prove nothing about the second.
  for (auto* lease : {&*a, &*b}) {
    auto fk = query_one(**lease, "PRAGMA foreign_keys", [](Statement& s) { return s.int64(0); });
    ASSERT_TRUE(fk.has_value());
    EXPECT_EQ(*fk, 1);
    auto sync = query_one(**lease, "PRAGMA synchronous", [](Statement& s) { return s.int64(0); });
    EXPECT_EQ(*sync, 1);  // NORMAL
  }
}

TEST_F(PoolTest, OldConnectionsAreReplaced) {
  // The 5 ms pause below puts the returned connection past this 1 ms lifetime, so the next
  // acquire() must not hand it out again.
  auto pool = Pool::connect(url(), {.max_lifetime = 1ms});
  ASSERT_TRUE(pool.has_value());
  {
    auto a = (*pool)->acquire();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE((*a)->exec("CREATE TABLE t (x)").has_value());
  }
  std::this_thread::sleep_for(5ms);
  auto b = (*pool)->acquire();
  ASSERT_TRUE(b.has_value());
  // Still one, so the old connection was closed and not merely kept beside the new one.
  EXPECT_EQ((*pool)->open_connections(), 1u);
  // A new connection that sees the same file.
  EXPECT_TRUE(execute(**b, "INSERT INTO t VALUES (?)", std::int64_t{1}).has_value());
}

TEST_F(PoolTest, ALeaseReturnedInsideATransactionIsRolledBack) {
  auto pool = Pool::connect(url(), {.max_connections = 1});
  ASSERT_TRUE(pool.has_value());
  {
    auto a = (*pool)->acquire();
    // The table is created before BEGIN and stays. Only the insert belongs to the open
    // transaction, so the count below can be taken and must be 0.
    ASSERT_TRUE((*a)->exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)").has_value());
  }
  auto b = (*pool)->acquire();
  EXPECT_FALSE((*b)->in_transaction());
  auto n = query_one(**b, "SELECT count(*) FROM t", [](Statement& s) { return s.int64(0); });
  EXPECT_EQ(*n, 0);
}

TEST_F(PoolTest, UnopenableFileFails) {
  // Mode rwc creates a missing file but not a missing folder.
  EXPECT_FALSE(Pool::connect("sqlite:" + (dir_ / "missing" / "orvane.db").string() + "?mode=rwc").has_value());
  // Mode rw requires the file to exist already.
  EXPECT_FALSE(Pool::connect("sqlite:" + (dir_ / "none.db").string() + "?mode=rw").has_value());
  // An unknown mode is an error and is not replaced by a default.
  EXPECT_FALSE(Pool::connect("sqlite:" + (dir_ / "x.db").string() + "?mode=weird").has_value());
}

TEST(Statements, BoundValuesNeverBecomeSql) {
  auto c = Connection::open(":memory:", {});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->exec("CREATE TABLE t (s TEXT, n INTEGER, r REAL)").has_value());
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(execute(**c, "INSERT INTO t VALUES (?, ?, ?)", hostile, std::int64_t{-7}, 0.5).has_value());
  // An empty optional and a nullptr both bind as NULL.
  ASSERT_TRUE(execute(**c, "INSERT INTO t VALUES (?, ?, ?)", std::optional<std::string>{}, nullptr, nullptr).has_value());
  auto rows = query_all(**c, "SELECT s, n FROM t ORDER BY rowid",
                        [](Statement& s) { return std::pair(s.opt_text(0), s.opt_int64(1)); });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].first, hostile);
  EXPECT_EQ((*rows)[0].second, -7);
  EXPECT_FALSE((*rows)[1].first.has_value());
  // For query_one a missing row is an error; query_optional below reports the same case as success
  // with an empty value.
  auto none = query_one(**c, "SELECT s FROM t WHERE n = ?", [](Statement& s) { return s.text(0); }, std::int64_t{99});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, kNoRows);
  auto opt = query_optional(**c, "SELECT s FROM t WHERE n = ?", [](Statement& s) { return s.text(0); }, std::int64_t{99});
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->has_value());
}

TEST(Statements, TransactionRollsBackUnlessCommitted) {
  auto c = Connection::open(":memory:", {});
  ASSERT_TRUE((*c)->exec("CREATE TABLE t (x)").has_value());
  {
    // Leaving this block without commit() undoes the insert, so only the 2 from the next block
    // remains.
    auto tx = Transaction::begin(**c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(execute(**c, "INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = Transaction::begin(**c);
    ASSERT_TRUE(execute(**c, "INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto rows = query_all(**c, "SELECT x FROM t", [](Statement& s) { return s.int64(0); });
  EXPECT_EQ(*rows, std::vector<std::int64_t>{2});
  auto bad = execute(**c, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "error returned from database: (code: 1) no such table: nowhere");
}

}  // namespace
}  // namespace orvane::db
