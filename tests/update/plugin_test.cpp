#include "update/plugin.h"

#include <gtest/gtest.h>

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
  lib::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  EXPECT_EQ(busy_refusal(app), std::nullopt);
  {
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

TEST(UpdatePlugin, ABuildWithoutUpdaterAnswersUnavailable) {
  fakes::FakeShell shell;
  runtime::Runtime rt{runtime::RuntimeOptions{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  lib::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
  EXPECT_EQ(make_updater("", "", true), nullptr);
  EXPECT_EQ(make_updater("https://example.org/latest.json", "not a key", true), nullptr);
  std::optional<lib::Reply> reply;
  run_updater_call(app, nullptr, lib::Call{"plugin:updater|check", {}, "main", {}},
                   [&reply](lib::Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(std::string(kUnavailable)));
}

}  // namespace
}  // namespace orvane::update
