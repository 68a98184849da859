#include "lib/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "db/account_owner.h"
#include "db/open.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"

namespace orvane::lib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A hook the start-up wiring forgets leaves a feature silently off (no pull after a
// sign-in, no automatic summary), so the wiring is held to setting every one.
TEST(HooksTest, StartUpWiringSetsEveryHook) {
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  EXPECT_THAT(app.hooks.unset(),
              ElementsAre("fresh_device_pull", "signed_in", "spawn_auto_summary", "pending_summary_scan"));
  install_hooks(app);
  EXPECT_THAT(app.hooks.unset(), IsEmpty());
  rt.shutdown();
}

// Whichever refresh learns that the service ended the session, the page hears of it.
TEST(HooksTest, AnEndedSessionIsAnnouncedToThePage) {
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  install_hooks(app);
  const auth::SessionFile copy = app.session_file;
  ASSERT_TRUE(copy.ended->announce);
  copy.ended->announce("USER_DISABLED");
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "session-ended");
  EXPECT_EQ(events[0].payload, R"({"code":"USER_DISABLED"})");
  rt.shutdown();
}

// The service's end of the session of an account it disabled or deleted is kept with the
// local data's owner, so that a later run still knows that what waits of it is lost; a
// session ended for another reason (a password changed elsewhere) leaves the owner as it is.
TEST(HooksTest, AnEndedSessionOfAGoneAccountIsKeptWithTheLocalData) {
  for (const char* code : {"USER_DISABLED", "USER_NOT_FOUND", "TOKEN_EXPIRED"}) {
    SCOPED_TRACE(code);
    test::TestDir dir;
    fakes::FakeShell shell;
    runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
    runtime::ManualClock clock{1'700'000'000'000};
    state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
    auto pool = db::open_database(dir.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    app.pool.store(*pool);
    std::filesystem::create_directories(dir / "roaming");
    app.session_file = test::session_file_in(dir.path());
    install_hooks(app);
    ASSERT_TRUE(auth::save_session_file(app.session_file, {"id-a", "rt-a", "uid-a"}).has_value());
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(db::record_account_owner(**lease, "uid-a").has_value());

    ASSERT_TRUE(auth::end_session(app.session_file, "rt-a", code).has_value());
    const std::string_view ends = code;
    EXPECT_EQ(db::read_owner_gone(**lease).value(),
              ends == "TOKEN_EXPIRED" ? std::nullopt : std::optional<std::string>(code));
    rt.shutdown();
  }
}

}  // namespace
}  // namespace orvane::lib
