#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "db/checkpointer.h"
#include "db/pool.h"
#include "support/test_dir.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kPage = 4096;  // SQLite's default page size

// Polls `done` until it holds or ten seconds pass; the answer is whether it held.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::int64_t pragma(Connection& c, std::string_view sql) {
  return query_one(c, sql, [](Statement& s) { return s.int64(0); }).value_or(-1);
}

// One commit that adds `pages` pages of blob to table t.
void commit_pages(Connection& c, std::int64_t pages) {
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(execute(c, "INSERT INTO t VALUES (zeroblob(?))", pages * kPage).has_value());
  ASSERT_TRUE(tx->commit().has_value());
}

std::int64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

class CheckpointerTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "orvane.db"; }
  fs::path wal() const { return dir_ / "orvane.db-wal"; }
  test::TestDir dir_;
};

// The committing connection never checkpoints; the checkpointer's own connection copies
// the WAL into the database file once a commit passes the threshold, and only then.
TEST_F(CheckpointerTest, ACommitPastTheThresholdIsCopiedBackOnTheOtherConnection) {
  auto c = Connection::open(db().string(), {});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (b BLOB)").has_value());
  Checkpointer checkpointer(db().string(), 5000);
  checkpointer.attach((*c)->raw());
  EXPECT_EQ(pragma(**c, "PRAGMA wal_autocheckpoint"), 0);  // SQLite's own hook is gone

  commit_pages(**c, 10);
  EXPECT_EQ(checkpointer.completed(), 0u);  // below the threshold nothing wakes it
  const std::int64_t before = size_of(db());
  EXPECT_LT(before, 100 * kPage);

  commit_pages(**c, kCheckpointPages + 100);
  ASSERT_TRUE(eventually([&] { return checkpointer.completed() >= 1; }));
  EXPECT_GE(size_of(db()), (kCheckpointPages + 100) * kPage);
}

// A lease that puts the automatic checkpoint back (as the base schema's pragma does)
// returns a connection with the hook in place again; closing the pool joins the thread
// and closes its connection, so the last close removes the WAL.
TEST_F(CheckpointerTest, ThePoolKeepsTheHookOnItsConnectionsAndClosesCleanly) {
  auto pool = Pool::connect(dir_.url(), {.max_connections = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  {
    auto a = (*pool)->acquire();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(pragma(**a, "PRAGMA wal_autocheckpoint"), 0);
    ASSERT_TRUE((*a)->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (b BLOB)").has_value());
    ASSERT_TRUE((*a)->exec("PRAGMA wal_autocheckpoint = 1000").has_value());
    EXPECT_EQ(pragma(**a, "PRAGMA wal_autocheckpoint"), 1000);
  }
  {
    auto b = (*pool)->acquire();  // the same connection, handed back
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(pragma(**b, "PRAGMA wal_autocheckpoint"), 0);
    commit_pages(**b, kCheckpointPages + 100);
  }
  ASSERT_TRUE(eventually([&] { return size_of(db()) >= (kCheckpointPages + 100) * kPage; }));
  ASSERT_GT(size_of(wal()), 0);
  pool->reset();
  EXPECT_FALSE(fs::exists(wal()));
}

}  // namespace
}  // namespace orvane::db
