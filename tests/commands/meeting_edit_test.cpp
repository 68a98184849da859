// The meeting edit commands through the dispatcher, on a real database: what each stores
// and queues, the texts of their failures, and the argument checks before any body runs.
#include "commands/meeting_edit.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/sync_queue.h"
#include "host/device_id.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "support/test_dir.h"
#include "transcribe/meeting_transcription.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Each test calls an edit command through the dispatcher and then reads both the edited tables and
// `sync_queue`, because an edit and its queued change must agree. The fixture registers just the
// edit commands and starts with one finished meeting, m1. `call` waits for the reply, so the
// tables can be read straight after it. The last test also sets the recording state and claims a
// transcription run by hand, to see a delete refused.
class MeetingEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::open_database(dir.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    app.pool.store(*pool);
    register_meeting_edit_commands(app.commands);
    exec("INSERT INTO meetings (id, started_at, status, device_id, client_updated_at, notes) "
         "VALUES ('m1', 1000, 'done', 'd', 5, 'old notes')");
  }
  // The runtime stops before the members its tasks may use are destroyed.
  void TearDown() override { rt.shutdown(); }

  ipc::Reply call(const std::string& name, const Value& args) {
    std::promise<ipc::Reply> promise;
    auto answer = promise.get_future();
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{name, args, "main", {}},
                                    [&promise](ipc::Reply r) { promise.set_value(std::move(r)); }));
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }
  void exec(std::string_view sql) {
    auto lease = app.pool.load()->acquire();
    ASSERT_TRUE((*lease)->exec(sql).has_value()) << sql;
  }
  std::int64_t count(std::string_view sql) {
    auto lease = app.pool.load()->acquire();
    // -1 marks a failed query and cannot be mistaken for a count.
    return db::query_one(**lease, sql, [](db::Statement& s) { return s.int64(0); }).value_or(-1);
  }
  std::vector<db::SyncQueueRow> queue() {
    auto lease = app.pool.load()->acquire();
    auto st = (*lease)->prepare("SELECT * FROM sync_queue ORDER BY id");
    std::vector<db::SyncQueueRow> rows;
    while (st && st->step().value_or(false)) rows.push_back(db::read_sync_queue_row(*st).value());
    return rows;
  }

  // The order matters: `app` refers to the shell, the runtime and the clock and reads `dir`
  // through its lambda, so it is declared last and destroyed first.
  test::TestDir dir;
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = [this] {
                 return std::expected<std::filesystem::path, std::string>(dir.path());
               }};
};

TEST_F(MeetingEditTest, EachEditCommitsWithItsQueuedChange) {
  // Read from the same folder that `app` is given, so it must equal the identifier the commands
  // put in the queue.
  const std::string device = host::device_id_or_unknown(dir.path());

  ASSERT_EQ(call("update_meeting_title", {{"meetingId", "m1"}, {"title", ""}}), ipc::Reply("null"));
  ASSERT_EQ(call("update_meeting_notes", {{"meetingId", "m1"}, {"notes", "new notes"}}), ipc::Reply("null"));
  ASSERT_EQ(call("update_summary_text", {{"meetingId", "m1"}, {"text", "# Summary"}}), ipc::Reply("null"));

  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE title = '' AND notes = 'new notes'"), 1);
  auto rows = queue();
  // Three edits leave two rows: the title and the notes belong to the same meetings row and share
  // one pending change, the summary has its own.
  ASSERT_EQ(rows.size(), 2u) << "the notes edit replaces the pending update of the title";
  EXPECT_EQ(rows[0].table_name, "meetings");
  EXPECT_EQ(rows[0].device_id, device);
  auto meeting = json::parse_value(rows[0].payload_json).value();
  EXPECT_EQ(meeting.at("title"), "");
  // The queued payload carries the whole row, so the change that replaced the title's still holds
  // the title.
  EXPECT_EQ(meeting.at("notes"), "new notes");
  EXPECT_EQ(rows[1].table_name, "summaries");
  auto summary = json::parse_value(rows[1].payload_json).value();
  EXPECT_EQ(summary.at("model_used"), "user-edit") << "no summary row yet";
  EXPECT_EQ(summary.at("summary_text"), "# Summary");
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0) << "an edit creates no summary row";

  // Notes equal to the stored ones change and queue nothing.
  ASSERT_EQ(call("update_meeting_notes", {{"meetingId", "m1"}, {"notes", "new notes"}}), ipc::Reply("null"));
  EXPECT_EQ(queue().size(), 2u);

  ASSERT_EQ(call("delete_meeting", {{"meetingId", "m1"}}), ipc::Reply("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  rows = queue();
  // The two pending rows are dropped and a single delete with an empty payload takes their place,
  // as there is nothing left to update.
  ASSERT_EQ(rows.size(), 1u) << "the meeting's pending changes go with it";
  EXPECT_EQ(rows[0].op, "delete");
  EXPECT_EQ(rows[0].payload_json, "{}");
}

// The title edit reports the missing row, the notes edit does nothing and answers null, and the
// delete answers null but still queues a delete.
TEST_F(MeetingEditTest, AMissingMeetingFailsOnlyTheTitleEdit) {
  EXPECT_EQ(call("update_meeting_title", {{"meetingId", "nope"}, {"title", "T"}}),
            ipc::Reply(std::unexpected("no rows returned by a query that expected to return at least one row")));
  EXPECT_TRUE(queue().empty()) << "a failed edit queues nothing";
  EXPECT_EQ(call("update_meeting_notes", {{"meetingId", "nope"}, {"notes", "n"}}), ipc::Reply("null"));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(call("delete_meeting", {{"meetingId", "nope"}}), ipc::Reply("null"));
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].op, "delete");
}

TEST_F(MeetingEditTest, ArgumentsAreCheckedBeforeAnyBodyRuns) {
  // The error names the missing key and the command. The reply text is compared whole, so a change
  // of wording fails here.
  EXPECT_EQ(call("update_meeting_title", {{"meetingId", "m1"}}),
            ipc::Reply(std::unexpected("invalid args `title` for command `update_meeting_title`: command update_meeting_title missing required key title")));
  EXPECT_EQ(call("update_summary_text", {{"meetingId", 5}, {"text", "x"}}),
            ipc::Reply(std::unexpected(
                "invalid args `meetingId` for command `update_summary_text`: invalid type: integer, expected a string")));
  // Shows that neither refused call got as far as queueing a change.
  EXPECT_TRUE(queue().empty());
}

TEST_F(MeetingEditTest, AnUnreadableDeviceIdentifierIsQueuedAsUnknown) {
  // Replaces the folder lookup with one that fails. The edit must still succeed, with "unknown" as
  // the device both in the queue row and in its payload.
  app.app_data_dir = [] { return std::expected<std::filesystem::path, std::string>(std::unexpected("no folder")); };
  ASSERT_EQ(call("update_meeting_title", {{"meetingId", "m1"}, {"title", "T"}}), ipc::Reply("null"));
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].device_id, "unknown");
  EXPECT_EQ(json::parse_value(queue()[0].payload_json).value().at("device_id"), "unknown");
}

TEST_F(MeetingEditTest, DeleteIsRefusedWhileTheMeetingRecordsOrIsBeingTranscribed) {
  // A second meeting shows that the refusal depends on the id and not merely on a recording being
  // under way.
  exec("INSERT INTO meetings (id, started_at, status, device_id, client_updated_at) VALUES ('m2', 1, 'done', 'd', 5)");
  // The active meeting needs a stop sender; nothing is sent through it here.
  auto [mixer_stop, mixer_stop_rx] = runtime::oneshot<std::monostate>();
  {
    // The inner scope gives the lock back before the call, since the command runs on another
    // thread and must read this state itself.
    auto s = app.meeting_state.lock();
    **s = state::Recording{state::ActiveMeeting{.mixer_stop = std::move(mixer_stop), .meeting_id = "m1"}};
  }
  EXPECT_EQ(call("delete_meeting", {{"meetingId", "m1"}}),
            ipc::Reply(std::unexpected(std::string(kDeleteWhileRecording))));
  // Another meeting may go while one records.
  EXPECT_EQ(call("delete_meeting", {{"meetingId", "m2"}}), ipc::Reply("null"));
  **app.meeting_state.lock() = state::Idle{};

  {
    // The claim is held by `run` and ends with the block, which is what allows the delete further
    // down.
    auto run = transcribe::try_claim_meeting_run("m1");
    ASSERT_TRUE(run);
    EXPECT_EQ(call("delete_meeting", {{"meetingId", "m1"}}),
              ipc::Reply(std::unexpected(std::string(kDeleteWhileTranscribing))));
  }
  // Neither refusal may have touched m1 or queued anything, so the one queue row is from the
  // delete of m2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 1);
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].row_id, "m2");

  // Once the run has ended the delete goes through, and it leaves the meeting unclaimed.
  EXPECT_EQ(call("delete_meeting", {{"meetingId", "m1"}}), ipc::Reply("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_TRUE(transcribe::try_claim_meeting_run("m1"));
}

}  // namespace
}  // namespace orvane::commands
