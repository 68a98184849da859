// The launch with a token that ran out, against the Firebase Authentication emulator
// behind a relay that holds each call without an answer (a Wi-Fi joined before its
// portal) or answers with a page: the page is told the stored user at once, without a
// request, and the refresh that get_session makes behind it ends as the service answers
// once it is let through; a refusal for good still ends the session.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "commands/backend_library_fixture.h"
#include "lib/dispatcher.h"
#include "lib/launch.h"
#include "support/auth_relay.h"

namespace orvane::lib {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse 1";

class LaunchBehindTheRelay : public test::EmulatorLibraryTest {
 protected:
  void SetUp() override {
    EmulatorLibraryTest::SetUp();
    if (!HasFatalFailure()) new_relay();
  }

  // A relay of its own, passing calls, in front of the emulator.
  void new_relay() {
    relay = std::make_unique<test::AuthRelay>(*emulator);
    app.addresses.firebase_auth = relay->auth_base();
    app.addresses.firebase_token = relay->token_base();
  }

  // A user of the emulator stored as signed in, with the clock past their token's end.
  test::EmulatorUser stored_user(const std::string& email) {
    auto user = emulator->sign_up(email, kPassword);
    EXPECT_TRUE(user.has_value()) << user.error();
    if (!user) return {};
    EXPECT_TRUE(
        auth::save_session_file(app.session_file, {user->id_token, user->refresh_token, user->local_id}).has_value());
    test::outlive_emulator_tokens(clock);
    return *user;
  }

  // The call's answer, which may be a while coming.
  std::future<ipc::Reply> ask(const std::string& command) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(invoke_handler(app, ipc::Call{command, json::Value::object(), "main", {}},
                               [promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    return answer;
  }

  // The answer of a call that waits on nothing held.
  static ipc::Reply answered(std::future<ipc::Reply> answer) {
    if (answer.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer in 60 s"));
    return answer.get();
  }

  // Waits until the relay holds `n` calls; a loaded machine may take a while.
  bool relay_holds(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (relay->held() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::unique_ptr<test::AuthRelay> relay;
};

std::string user_id_of(const ipc::Reply& r) {
  if (!r) return r.error();
  auto user = json::parse_value(*r);
  return user && user->is_object() ? user->value("user_id", std::string("?")) : *r;
}

// The service accepts the refresh and says nothing. The page's facts name the user at
// once, without a request; get_session waits on the refresh behind them, which ends as
// the service answers once the portal lets it through: a new token, or (the account
// disabled meanwhile) the session ended as before.
TEST_F(LaunchBehindTheRelay, AStalledServiceHoldsOnlyTheRefreshBehindThePage) {
  struct {
    const char* name;
    bool disable;
  } cases[] = {{"renewed", false}, {"disabled meanwhile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_relay();
    relay->stall();
    const test::EmulatorUser user = stored_user(std::string("ana-") + (c.disable ? "off" : "on") + "@example.com");

    const std::string facts = launch_facts_json(app.session_file, clock);
    EXPECT_EQ(facts, R"({"session":{"user_id":")" + user.local_id +
                         R"(","email":"ana-)" + (c.disable ? "off" : "on") +
                         R"(@example.com","name":null,"picture_url":null,"expires_at_unix":0},"expired":true})");
    EXPECT_EQ(relay->calls(), 0u);

    auto session = ask("get_session");
    ASSERT_TRUE(relay_holds(1));
    EXPECT_EQ(session.wait_for(0s), std::future_status::timeout);
    if (c.disable) ASSERT_TRUE(emulator->disable_user(user.local_id).has_value());
    relay->pass();
    ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
    const auto stored = auth::load_session_file(app.session_file);
    ASSERT_TRUE(stored.has_value());
    // The held refresh reached the emulator once let through, and its answer decided.
    EXPECT_EQ(relay->relayed(), std::vector<int>{c.disable ? 400 : 200});
    if (c.disable) {
      EXPECT_EQ(user_id_of(session.get()), "session_ended: USER_DISABLED");
      EXPECT_FALSE(stored->has_value());
    } else {
      EXPECT_EQ(user_id_of(session.get()), user.local_id);
      EXPECT_TRUE(stored->has_value());
    }
  }
}

// The refresh answered with a portal's or a proxy's page: the service is out of reach,
// and the stored user goes on with the local data, as with no network.
TEST_F(LaunchBehindTheRelay, APageInTheServicesPlaceKeepsTheStoredUser) {
  const test::EmulatorUser user = stored_user("ana@example.com");
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    relay->page(status);
    EXPECT_EQ(user_id_of(answered(ask("get_session"))), user.local_id);
    const auto stored = auth::load_session_file(app.session_file);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->refresh_token, user.refresh_token);
  }
  EXPECT_TRUE(relay->relayed().empty());
  relay->pass();
  EXPECT_EQ(user_id_of(answered(ask("get_session"))), user.local_id);
  EXPECT_EQ(relay->relayed(), std::vector<int>{200});
}

}  // namespace
}  // namespace orvane::lib
