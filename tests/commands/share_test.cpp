// The share-link commands through the dispatcher against the fake backend: each status's
// answer, no retry after a 401, and an identifier that arrives as one encoded segment.
#include "commands/share.h"

#include <string>

#include "commands/backend_library_fixture.h"
#include "db/sqlite.h"

namespace orvane::commands {
namespace {

using fakes::FakeReply;
using json::Value;

// Fixture for the share commands: the base fixture supplies the app, the sign-in, the calls and
// the fake server, and the helpers here add the request path and the local meeting row.
class ShareTest : public test::BackendLibraryTest {
 protected:
  // The segment goes into the path as given, without encoding, so a caller has to pass the form
  // expected on the wire: "a%2Fb" for the identifier "a/b".
  static std::string path(const std::string& segment) { return "/backend/v1/meetings/" + segment + "/share"; }
  // A meeting of the local database: the commands ask only about those.
  void hold(const std::string& id) {
    auto lease = app.pool.load()->acquire();
    // The identifier is bound as a parameter, so values such as "x?y#z" need no quoting in the
    // SQL.
    ASSERT_TRUE(db::execute(**lease, "INSERT INTO meetings (id, started_at, status) VALUES (?, 1, 'done')", id));
  }
};

// Each row sets one backend answer and the reply the command must make of it. A good body is
// rebuilt, not passed on: "other" is dropped, view_count becomes viewCount, a missing count
// becomes 0 and -3 stays -3, while 1.5 or a missing url is a decoding error. The same 404 means
// three things: not_found for create_share, null for get_share and success for revoke_share.
TEST_F(ShareTest, StatusesOfEachCommand) {
  sign_in();
  hold("m1");
  const std::string share = R"({"token":"t","url":"https://s/t","view_count":4,"other":1})";
  struct Case {
    const char* command;
    const char* method;
    FakeReply reply;
    ipc::Reply expected;
  } cases[] = {
      {"create_share", "POST", {200, share}, R"({"token":"t","url":"https://s/t","viewCount":4})"},
      {"create_share", "POST", {201, R"({"token":"t","url":"u"})"}, R"({"token":"t","url":"u","viewCount":0})"},
      {"create_share", "POST", {200, R"({"token":"t","url":"u","view_count":-3})"}, R"({"token":"t","url":"u","viewCount":-3})"},
      {"create_share", "POST", {204, ""}, error("network: error decoding response body")},
      {"create_share", "POST", {200, R"({"token":"t"})"}, error("network: error decoding response body")},
      {"create_share", "POST", {200, R"({"token":"t","url":"u","view_count":1.5})"}, error("network: error decoding response body")},
      {"create_share", "POST", {404, "no"}, error("not_found")},
      {"create_share", "POST", {401, "expired"}, error("unauthenticated")},
      {"create_share", "POST", {429, "slow"}, error("rate_limited")},
      {"create_share", "POST", {503, "off"}, error("kill_switched")},
      {"create_share", "POST", {500, ""}, error("http_500: ")},
      {"create_share", "POST", {418, "teapot body"}, error("http_418: teapot body")},
      {"get_share", "GET", {200, share}, R"({"token":"t","url":"https://s/t","viewCount":4})"},
      {"get_share", "GET", {404, "none"}, "null"},
      {"get_share", "GET", {204, ""}, error("network: error decoding response body")},
      {"get_share", "GET", {401, ""}, error("unauthenticated")},
      {"get_share", "GET", {503, ""}, error("kill_switched")},
      {"revoke_share", "DELETE", {204, ""}, "null"},
      {"revoke_share", "DELETE", {200, "whatever"}, "null"},
      {"revoke_share", "DELETE", {404, ""}, "null"},
      {"revoke_share", "DELETE", {401, ""}, error("unauthenticated")},
      {"revoke_share", "DELETE", {429, ""}, error("rate_limited")},
      {"revoke_share", "DELETE", {502, "bad gateway"}, error("http_502: bad gateway")},
  };
  for (const auto& c : cases) {
    auth.server.reply(c.method, path("m1"), c.reply);
    // The server keeps the requests of earlier rows, so only the difference counts: for the second
    // POST row the number goes from 1 to 2, and a retry would make it 3.
    const auto before = auth.server.requests(c.method, path("m1")).size();
    EXPECT_EQ(call(c.command, {{"meetingId", "m1"}}), c.expected) << c.command << " " << c.reply.status;
    auto sent = auth.server.requests(c.method, path("m1"));
    ASSERT_EQ(sent.size(), before + 1) << c.command << " " << c.reply.status << ": one request, no retry";
    EXPECT_EQ(sent.back().header("authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.back().body, "");
  }
  // Checked after the whole table, which holds a 401 row for each of the three commands.
  EXPECT_TRUE(auth.server.requests("POST", fakes::kRefreshPath).empty()) << "a 401 never refreshes";
}

// A lone ".." would be resolved as a dot segment, so its dots are encoded too. In "../../admin"
// encoding the slashes is enough, because "..%2F..%2Fadmin" is one ordinary segment.
TEST_F(ShareTest, IdentifiersTravelAsOneSegment) {
  sign_in();
  struct Case {
    std::string id;
    std::string segment;
  } cases[] = {
      {"3f2b7c1e-8a4d-4c6e-9b1a-2d3e4f5a6b7c", "3f2b7c1e-8a4d-4c6e-9b1a-2d3e4f5a6b7c"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {"../../admin", "..%2F..%2Fadmin"},
      {"x?y#z", "x%3Fy%23z"},
  };
  for (const auto& c : cases) {
    hold(c.id);
    auth.server.reply("GET", path(c.segment), {200, R"({"token":"t","url":"u"})"});
    EXPECT_EQ(call("get_share", {{"meetingId", c.id}}), ipc::Reply(R"({"token":"t","url":"u","viewCount":0})")) << c.id;
    EXPECT_EQ(auth.server.requests("GET", path(c.segment)).size(), 1u) << c.id;
  }
  // Taken after the loop above, whose requests stay on the server, so the equality at the end
  // covers the nine refused calls below.
  const auto sent = auth.server.requests().size();
  for (const char* command : {"create_share", "get_share", "revoke_share"}) {
    // Only the empty identifier has a fixed error text to compare; a missing or numeric one just
    // has to fail.
    EXPECT_EQ(call(command, {{"meetingId", ""}}), error(std::string(kEmptyMeetingId))) << command;
    EXPECT_FALSE(call(command, Value::object()).has_value()) << command;
    EXPECT_FALSE(call(command, {{"meetingId", 5}}).has_value()) << command;
  }
  EXPECT_EQ(auth.server.requests().size(), sent) << "refused before any request";
}

TEST_F(ShareTest, SignedOutSendsNothing) {
  // The meeting exists locally, so the refusal can only come from the missing sign-in and not from
  // an unknown meeting.
  hold("m1");
  for (const char* command : {"create_share", "get_share", "revoke_share"})
    EXPECT_EQ(call(command, {{"meetingId", "m1"}}), error("unauthenticated")) << command;
  EXPECT_TRUE(auth.server.requests().empty());
}

}  // namespace
}  // namespace orvane::commands
