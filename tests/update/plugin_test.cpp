/*
 * Tests when the updater's calls must refuse to act. A meeting, a transcript or a summary under
 * way blocks both the install and the restart that follows it, and without an updater a check
 * still gets an answer. The meeting's state belongs to the App, but the transcript and summary
 * claims are taken through free functions that never see it. A claim left held would therefore
 * outlast its test's App, so the guards are scoped tightly.
 */
#include "update/plugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "summary/auto.h"
#include "transcribe/meeting_transcription.h"

namespace orvane::update {
namespace {

TEST(UpdatePlugin, InstallsWaitForRecordingsTranscriptsAndSummaries) {
  fakes::FakeShell shell;
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  EXPECT_EQ(busy_refusal(app), std::nullopt);
  {
    // Each block holds one guard until its closing brace. The check after the blocks finds no
    // refusal only if the guards were really released.
    auto start = app.meeting_state.begin_start();
    ASSERT_TRUE(start);
    EXPECT_EQ(busy_refusal(app).value_or(""), "Cannot install the update while a meeting records");
  }
  {
    auto claim = transcribe::try_claim_meeting_run("m1");
    ASSERT_TRUE(claim);
    EXPECT_EQ(busy_refusal(app).value_or(""), "Cannot install the update while a transcript is being made");
  }
  {
    auto guard = summary::try_begin_summary("m2");
    ASSERT_TRUE(guard);
    EXPECT_EQ(busy_refusal(app).value_or(""), "Cannot install the update while a summary is being made");
  }
  EXPECT_EQ(busy_refusal(app), std::nullopt);
}

// The page restarts the program after an install; a recording, a transcript or a summary
// under way would be cut off, so the restart waits for them as the install does.
TEST(UpdatePlugin, TheRestartAfterAnInstallWaitsForRecordingsTranscriptsAndSummaries) {
  fakes::FakeShell shell;
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  // The callback writes to a local, so run_restart_call has to answer before it returns. A missing
  // answer becomes an error text that matches none of the expected ones.
  auto restart = [&] {
    std::optional<ipc::Reply> reply;
    EXPECT_TRUE(is_restart_call("plugin:process|restart"));
    run_restart_call(app, [&reply](ipc::Reply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(std::unexpected(std::string("no answer")));
  };
  struct Case {
    const char* what;
    // The three guards have different types. shared_ptr<void> hides the type, yet still destroys
    // the real guard, because make_shared fixed the deleter.
    std::function<std::shared_ptr<void>()> busy;
    const char* refusal;
  } cases[] = {
      {"a meeting starts",
       [&]() -> std::shared_ptr<void> {
         auto start = app.meeting_state.begin_start();
         EXPECT_TRUE(start);
         // Moved to the heap so that the guard outlives this function; a local one would be
         // released on return, before the restart is tried.
         return std::make_shared<decltype(start)>(std::move(start));
       },
       "Cannot restart while a meeting records"},
      {"a transcript is being made",
       []() -> std::shared_ptr<void> {
         auto claim = transcribe::try_claim_meeting_run("m1");
         EXPECT_TRUE(claim);
         return std::make_shared<decltype(claim)>(std::move(claim));
       },
       "Cannot restart while a transcript is being made"},
      {"a summary is being made",
       []() -> std::shared_ptr<void> {
         auto guard = summary::try_begin_summary("m2");
         EXPECT_TRUE(guard);
         return std::make_shared<decltype(guard)>(std::move(guard));
       },
       "Cannot restart while a summary is being made"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each refusal has a single cause.
    const auto held = c.busy();
    EXPECT_EQ(restart(), std::unexpected(std::string(c.refusal))) << c.what;
  }
  // Refused restarts must leave no trace: neither the flag nor a call to the shell.
  EXPECT_FALSE(app.relaunch_requested.load());
  EXPECT_TRUE(shell.calls().empty());

  // Nothing under way: start-up is asked to start the program again once the event loop,
  // quit now, and the runtime have ended; nothing execs here.
  EXPECT_EQ(restart(), ipc::Reply(std::string("null")));
  EXPECT_TRUE(app.relaunch_requested.load());
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"quit"});
  EXPECT_EQ(shell.restarts(), 0);
}

TEST(UpdatePlugin, ABuildWithoutUpdaterAnswersUnavailable) {
  fakes::FakeShell shell;
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  EXPECT_EQ(make_updater("", "", true), nullptr);
  // An address alone is not enough: a key that does not parse gives no updater either.
  EXPECT_EQ(make_updater("https://example.org/latest.json", "not a key", true), nullptr);
  std::optional<ipc::Reply> reply;
  // The null updater is handed on as it is, and the reply is read right after the call, so the
  // answer may not come later.
  run_updater_call(app, nullptr, ipc::Call{"plugin:updater|check", {}, "main", {}},
                   [&reply](ipc::Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(std::string(kUnavailable)));
}

}  // namespace
}  // namespace orvane::update
