// get_feature_flags against the fake backend: each answer's flag, the cache that keeps
// the first outcome, and the address taken from ORVANE_API_URL.
#include "commands/feature_flags.h"

#include <map>
#include <optional>
#include <string>

#include "auth/auth_fixture.h"
#include "commands/library_fixture.h"

namespace orvane::commands {
namespace {

using fakes::FakeReply;

constexpr const char* kOn = R"({"byok_enabled":true})";
constexpr const char* kOff = R"({"byok_enabled":false})";

class FeatureFlagsTest : public test::LibraryTest {
 protected:
  // A fresh registration: an empty cache, the variable set as given (none: unset).
  void register_with(std::optional<std::string> api_url) {
    register_feature_flag_commands(app.commands, [api_url](std::string_view name) -> std::optional<std::string> {
      if (name == "ORVANE_API_URL") return api_url;
      return std::nullopt;
    });
  }
  std::size_t fetches(const std::string& prefix = "/alt") {
    return auth.server.requests("GET", prefix + "/v1/feature-flags").size();
  }

  test::AuthFixture auth;
};

TEST_F(FeatureFlagsTest, EveryFailureReadsAsOffAndIsCached) {
  app.addresses = auth.addresses;
  struct Case {
    FakeReply reply;
    const char* expected;
  } cases[] = {
      {{200, kOn}, kOn},
      {{200, R"({"byok_enabled":true,"other":[1]})"}, kOn},
      {{200, "{}"}, kOff},
      {{200, R"({"byok_enabled":null})"}, kOff},
      {{200, R"({"byok_enabled":"true"})"}, kOff},
      {{200, R"({"byok_enabled":true,"byok_enabled":true})"}, kOff},
      {{200, R"({"byok_enabled":true} x)"}, kOff},
      {{200, ""}, kOff},
      {{500, kOn}, kOff},
      {{404, kOn}, kOff},
  };
  for (const auto& c : cases) {
    register_with(std::nullopt);
    auth.server.reply("GET", "/alt/v1/feature-flags", c.reply);
    const auto before = fetches();
    EXPECT_EQ(call("get_feature_flags"), ipc::Reply(c.expected)) << c.reply.body;
    // The backend now says the opposite: the cached first answer stays.
    auth.server.reply("GET", "/alt/v1/feature-flags", {200, std::string(c.expected) == kOn ? kOff : kOn});
    EXPECT_EQ(call("get_feature_flags"), ipc::Reply(c.expected)) << c.reply.body;
    EXPECT_EQ(fetches(), before + 1) << c.reply.body;
  }
  const auto sent = auth.server.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("authorization"), std::nullopt) << "sent without authorization";
}

TEST_F(FeatureFlagsTest, UnreachableBackendFixesOffForTheProcess) {
  // A port nothing listens on.
  auto closed = std::make_unique<fakes::FakeServer>();
  const std::string gone = closed->base_url();
  closed.reset();
  register_with(gone);
  EXPECT_EQ(call("get_feature_flags"), ipc::Reply(kOff));

  register_with(std::string(""));  // "/v1/feature-flags" alone cannot be requested
  EXPECT_EQ(call("get_feature_flags"), ipc::Reply(kOff));
  EXPECT_EQ(call("get_feature_flags"), ipc::Reply(kOff));
}

TEST_F(FeatureFlagsTest, TheVariableIsTakenAsItIs) {
  register_with(auth.server.base_url() + "/env/");
  auth.server.reply("GET", "/env//v1/feature-flags", {200, kOn});
  EXPECT_EQ(call("get_feature_flags"), ipc::Reply(kOn));
  EXPECT_EQ(fetches("/env/"), 1u);
}

}  // namespace
}  // namespace orvane::commands
