// Commands that wait on the backend must not hold the task pool: with the fake backend on
// 127.0.0.1 stalling every hydration, share and provider-settings call, and more of them
// than the pool has threads, a library read still answers while they all wait.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/backend_library_fixture.h"
#include "commands/byok.h"
#include "commands/sync.h"
#include "lib/dispatcher.h"

namespace orvane::lib {

using ipc::Call;
using ipc::Reply;
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;

constexpr auto kLimit = 10s;  // waits that should end at once; reaching it is the failure

class NetworkCommands : public test::BackendLibraryTest {
 protected:
  void SetUp() override {
    BackendLibraryTest::SetUp();
    sign_in();
    commands::register_sync_commands(app.commands);
    commands::register_byok_commands(app.commands);
  }
  // A stalled reply would hold the runtime's shutdown until the stall ends.
  void TearDown() override {
    auth.server.release_stalls();
    BackendLibraryTest::TearDown();
  }

  // `method path` answers only when the stalls are released; its arrival is counted.
  void stall(const std::string& method, const std::string& path, FakeReply reply) {
    reply.delay = 600s;
    auth.server.on(method, path, [this, reply](const fakes::RecordedRequest&) {
      {
        std::lock_guard lock(mutex);
        ++arrived;
      }
      changed.notify_all();
      return reply;
    });
  }
  void start(const std::string& name, json::Value args) {
    ASSERT_TRUE(invoke_handler(app, Call{name, std::move(args), "main", {}}, [this, name](Reply r) {
      {
        std::lock_guard lock(mutex);
        answered.push_back(name + (r ? " ok" : " failed: " + r.error()));
      }
      changed.notify_all();
    })) << name;
  }
  bool wait(auto condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLimit, condition);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;                    // guarded by mutex
  std::vector<std::string> answered;  // guarded by mutex
};

TEST_F(NetworkCommands, ALibraryReadAnswersWhileMoreBackendCallsStallThanThePoolHasThreads) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 1, 'done')");
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('s1', 1, 'done'), ('s2', 1, 'done')");
  for (const char* id : {"h1", "h2"}) stall("GET", "/backend/v1/meetings/" + std::string(id) + "/transcript", {200, "[]"});
  stall("POST", "/backend/v1/meetings/s1/share", {200, R"({"token":"t","url":"u"})"});
  stall("DELETE", "/backend/v1/meetings/s2/share", {204, ""});
  stall("GET", "/backend/v1/me/llm", {200, "{}"});
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"hydrate_meeting", "h1"}, {"hydrate_meeting", "h2"}, {"create_share", "s1"},
      {"revoke_share", "s2"},    {"get_llm_settings", ""}};
  for (const auto& [name, id] : calls) {
    start(name, id.empty() ? json::Value::object() : json::Value{{"meetingId", id}});
  }
  // Every stalled call is at the backend at once: none waits for a pool thread.
  ASSERT_TRUE(wait([&] { return arrived == static_cast<int>(calls.size()); }))
      << "only " << arrived << " of " << calls.size() << " backend calls started";

  Reply listed = call("list_meetings");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_NE(listed->find(R"("id":"m1")"), std::string::npos) << *listed;
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answered.empty()) << "a stalled call answered before its stall ended: " << answered.front();
  }

  auth.server.release_stalls();
  ASSERT_TRUE(wait([&] { return answered.size() == calls.size(); }));
  std::lock_guard lock(mutex);
  for (const std::string& a : answered) EXPECT_TRUE(a.ends_with(" ok")) << a;
}

}  // namespace
}  // namespace orvane::lib
