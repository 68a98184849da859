// A summary made on this device decides the meeting's action items: opening the meeting
// later never brings back the items the backend still holds from an earlier summary.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "summary/generator.h"
#include "summary/storage.h"
#include "summary_fixture.h"
#include "sync/hydrate.h"

namespace orvane::summary {
namespace {

using fakes::FakeReply;
using test::kSummarizeRoute;
using test::summary_answer;

// Carries the same text as the item of the first summary made in the tests, so an old item that
// survives or returns shows up as "old item".
constexpr const char* kOldItems =
    R"([{"id":"a","text":"old item","owner":null,"done":false,"device_id":"dev-r","client_updated_at":5}])";
constexpr const char* kItemsRoute = "/backend/v1/meetings/m1/action-items";

// Sets up meeting m1 with one transcript chunk and runs the two operations that compete for its
// action items. summarise() stores what the device's own summary says, open_meeting() pulls what
// the backend holds, and both write to the same database.
struct ActionItems : test::SummaryFixture {
  std::shared_ptr<test::SummaryPage> page = std::make_shared<test::SummaryPage>();
  GeneratorOptions options{.detector = [](std::string_view) { return std::optional<Detection>(); }};
  // The account guard is built on this counter. It stays at 0 here, so no open is dropped for a
  // change of account.
  std::atomic<std::uint64_t> generation{0};

  void SetUp() override {
    test::SummaryFixture::SetUp();
    add_meeting("m1");
    add_chunk("m1", "words", 0);
    // The backend has no summary for the meeting, so its items are what an open could bring in.
    auth.server.reply("GET", "/backend/v1/meetings/m1/summary", {404, ""});
  }
  std::expected<RunEnd, std::string> summarise(const std::string& items_json) {
    answer({200, summary_answer("null", items_json)});
    ChannelReporter reporter(page);
    return generate_meeting_summary(app, SummaryRequest{"m1"}, reporter, options);
  }
  std::expected<void, std::string> open_meeting() {
    const sync::BackendEnv backend{auth::AuthEnv{app.session_file, app.addresses, app.clock}};
    return sync::hydrate_meeting_from_backend(*pool(), backend, sync::AccountGuard(generation), "m1");
  }
  std::vector<std::string> items() { return texts("SELECT text FROM action_items ORDER BY id"); }
};

TEST_F(ActionItems, ARegeneratedSummarysItemsAreTheOnlyOnesAfterTheMeetingIsOpened) {
  struct Case {
    const char* name;
    const char* new_items;
    std::vector<std::string> expected;
  } cases[] = {
      {"the new summary has no items", "[]", {}},
      {"the new summary has its own item", R"([{"text":"new item"}])", {"new item"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each has to start without the rows of the one before.
    exec("DELETE FROM summaries");
    exec("DELETE FROM action_items");
    // The backend still holds the item of the summary made before.
    auth.server.reply("GET", kItemsRoute, {200, kOldItems});
    // The first run leaves the old item on the device too, so the second has to replace it, even
    // with an empty list.
    ASSERT_EQ(summarise(R"([{"text":"old item"}])"), RunEnd::stored);
    ASSERT_EQ(summarise(c.new_items), RunEnd::stored);

    // Opened twice because the second open starts from whatever the first one left in the
    // database.
    ASSERT_TRUE(open_meeting().has_value());
    ASSERT_TRUE(open_meeting().has_value());
    EXPECT_EQ(items(), c.expected);
  }
}

TEST_F(ActionItems, AnOpenWhoseFetchOverlapsTheSaveStoresNoOldItem) {
  // The meeting came from the backend without children; its items are being fetched
  // while the device's summary is saved.
  test::Gate gate;
  // The request is counted before it blocks, so the test can wait until the fetch is under way and
  // then save the summary. The reply with the old item thus arrives after the save.
  auth.server.on("GET", kItemsRoute, [&gate](const fakes::RecordedRequest&) {
    ++gate.arrived;
    gate.open.wait();
    return FakeReply{200, kOldItems};
  });
  // std::launch::async is needed: a deferred call would not start before get(), and the loop below
  // would spin for ever.
  auto opened = std::async(std::launch::async, [this] { return open_meeting(); });
  while (gate.arrived.load() == 0) std::this_thread::yield();

  ASSERT_EQ(summarise("[]"), RunEnd::stored);
  // Has to come before get(), as the open is waiting for this reply.
  gate.release();
  ASSERT_TRUE(opened.get().has_value());
  EXPECT_TRUE(items().empty());
}

// The counterpart to the tests above: it shows that an open does store fetched items, so their
// empty results come from the device's summary and not from a fetch that stores nothing.
TEST_F(ActionItems, AMeetingWithoutASummaryOfItsOwnStillGetsTheBackendsItems) {
  auth.server.reply("GET", kItemsRoute, {200, kOldItems});
  ASSERT_TRUE(open_meeting().has_value());
  EXPECT_EQ(items(), std::vector<std::string>{"old item"});
}

}  // namespace
}  // namespace orvane::summary
