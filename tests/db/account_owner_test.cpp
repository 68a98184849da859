#include "db/account_owner.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/test_dir.h"

namespace orvane::db {
namespace {

// What is known of the owner's account being gone belongs to that owner: it is recorded
// only for the owner (made owner when none is), and a new owner starts knowing nothing.
TEST(AccountOwner, AGoneAccountIsKeptForItsOwnerOnly) {
  test::TestDir dir;
  auto pool = open_database(dir.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease.has_value());
  Connection& conn = **lease;
  const auto state = [&] {
    const std::string owner = read_account_owner(conn).value().value_or("none");
    return owner + "/" + read_owner_gone(conn).value().value_or("alive");
  };

  ASSERT_TRUE(record_owner_gone(conn, "uid-a", "USER_DISABLED").has_value());
  EXPECT_EQ(state(), "uid-a/USER_DISABLED") << "no owner yet: the account named becomes it";
  ASSERT_TRUE(record_owner_gone(conn, "uid-b", "USER_NOT_FOUND").has_value());
  EXPECT_EQ(state(), "uid-a/USER_DISABLED") << "another user's code went to the owner";
  ASSERT_TRUE(record_account_owner(conn, "uid-a").has_value());
  EXPECT_EQ(state(), "uid-a/alive") << "the owner signed in again";
  ASSERT_TRUE(record_owner_gone(conn, "uid-a", "USER_NOT_FOUND").has_value());
  ASSERT_TRUE(record_account_owner(conn, "uid-b").has_value());
  EXPECT_EQ(state(), "uid-b/alive");
}

}  // namespace
}  // namespace orvane::db
