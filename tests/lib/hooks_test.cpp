#include "lib/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::lib
