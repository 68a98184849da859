#include "lib/launch.h"

#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "fakes/identity.h"

namespace orvane::lib {
namespace {

class LaunchFacts : public test::AuthFixture, public ::testing::Test {
 protected:
  std::string token(std::int64_t exp_from_now) { return fakes::id_token_for(now_s() + exp_from_now, "ana@b.c", "Ana"); }
};

// What the main page's first document is told, by the stored session; the command's
// answer for the same file is in commands/auth_test.
TEST_F(LaunchFacts, GetSessionsAnswerWithoutARequestOrNothing) {
  EXPECT_EQ(launch_facts_json(session, clock), R"({"session":null})");

  ASSERT_TRUE(auth::save_session_file(session, {token(3600), "secret-refresh", "uid-1"}).has_value());
  const std::string facts = launch_facts_json(session, clock);
  EXPECT_EQ(facts,
            R"({"session":{"user_id":"uid-1","email":"ana@b.c","name":"Ana","picture_url":null,"expires_at_unix":0}})");
  // Nothing secret: neither token.
  EXPECT_EQ(facts.find("secret-refresh"), std::string::npos);
  EXPECT_EQ(facts.find(token(3600)), std::string::npos);

  // A token within 30 s of its end, or past it, needs the refresh that only the command
  // makes: the user is still there to open on, marked so that the page asks behind it.
  for (std::int64_t exp : {30, -3600}) {
    ASSERT_TRUE(auth::save_session_file(session, {token(exp), "rt", "uid-1"}).has_value());
    EXPECT_EQ(launch_facts_json(session, clock),
              R"({"session":{"user_id":"uid-1","email":"ana@b.c","name":"Ana","picture_url":null,)"
              R"("expires_at_unix":0},"expired":true})")
        << exp;
  }

  // So does a file that cannot be read: the command reports why.
  std::ofstream(session_path(), std::ios::trunc) << "{not json";
  EXPECT_EQ(launch_facts_json(session, clock), "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvane::lib
