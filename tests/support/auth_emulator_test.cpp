/*
 * Takes a real emulator through its whole life: start, sign-up, disabling, deletion and stop. Each
 * change is checked by a password sign-in sent straight over HTTP, so the outcome is seen as a
 * client would see it and not through the harness's own return values.
 */
#include "support/auth_emulator.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "json/write.h"
#include "net/http.h"
#include "support/test_dir.h"

namespace orvane::test {
namespace {

// A password sign-in straight against the emulator: its status and body.
std::pair<int, std::string> sign_in(const AuthEmulator& emulator, const std::string& email) {
  static const net::Client client(net::ClientOptions{.request_timeout = std::chrono::seconds(30)});
  auto answer = client.send(net::Request{
      .method = "POST",
      .url = emulator.auth_base() + "/v1/accounts:signInWithPassword?key=k",
      .headers = {{"content-type", "application/json"}},
      .body = json::write_value({{"email", email}, {"password", "secret-1"}, {"returnSecureToken", true}})});
  if (!answer) return {0, answer.error().text()};
  return {answer->status, answer->body};
}

TEST(AuthEmulatorHarness, StartsOfflineCreatesDisablesDeletesUsersAndStops) {
  TestDir dir;
  auto emulator = AuthEmulator::start(dir / "emulator");
  ASSERT_TRUE(emulator.has_value()) << emulator.error();
  auto& e = **emulator;

  auto ana = e.sign_up("ana@example.com", "secret-1");
  ASSERT_TRUE(ana.has_value()) << ana.error();
  EXPECT_FALSE(ana->refresh_token.empty());
  EXPECT_EQ(sign_in(e, "ana@example.com").first, 200);

  ASSERT_TRUE(e.disable_user(ana->local_id).has_value());
  auto disabled = sign_in(e, "ana@example.com");
  EXPECT_EQ(disabled.first, 400);
  // The status is 400 for a deleted user as well, so the text of the body is what shows that the
  // account was disabled.
  EXPECT_NE(disabled.second.find("USER_DISABLED"), std::string::npos) << disabled.second;

  auto bo = e.sign_up("bo@example.com", "secret-1");
  ASSERT_TRUE(bo.has_value()) << bo.error();
  ASSERT_TRUE(e.delete_user(bo->local_id).has_value());
  auto deleted = sign_in(e, "bo@example.com");
  EXPECT_EQ(deleted.first, 400);
  EXPECT_NE(deleted.second.find("EMAIL_NOT_FOUND"), std::string::npos) << deleted.second;

  e.stop();
  // This account would get a 400 from a running emulator, so 0 shows that nothing answers on the
  // port any more.
  EXPECT_EQ(sign_in(e, "ana@example.com").first, 0);
}

}  // namespace
}  // namespace orvane::test
