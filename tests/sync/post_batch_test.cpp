/*
 * Passes batches of sync queue rows to post_batch and checks the one request that comes out, or
 * the error when none does. A row's table and op choose the route, and its payload, parsed and
 * written anew, gives the body. Rows are checked first, then the session; after that the request
 * is sent and the answer's status is read by route. So the tests that feed broken rows or remove
 * the session also demand an empty request log.
 */
#include "sync/post_batch.h"

#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

namespace orvane::sync {

using net::ApiError;
namespace {

using fakes::FakeReply;
using test::chunk_payload;

// The queue id and device_id are the same for every row made here. Some expected bodies name other
// devices, d or dev, since the device that is sent comes from the payload.
db::SyncQueueRow row(std::string op, std::string table, std::string row_id, std::string payload) {
  return db::SyncQueueRow{.id = 7, .op = std::move(op), .table_name = std::move(table), .row_id = std::move(row_id),
                      .payload_json = std::move(payload), .device_id = "dev-1"};
}

struct PostBatch : test::SyncFixture, ::testing::Test {
  PostBatch() { sign_in(); }
};

TEST_F(PostBatch, EveryRouteSendsItsMethodPathAndBodyByteForByte) {
  // A stored payload with its keys sorted and with participants and status in it. The expected
  // body below has neither and another key order, so passing the payload through unchanged would
  // fail.
  const std::string meeting_update =
      R"({"client_updated_at":5,"device_id":"d","duration_ms":null,"ended_at":null,"folder_id":null,"id":"m1",)"
      R"("language":null,"participants":[{"name":"A"}],"started_at":1,"status":"done","title":null})";
  const std::string meeting_body =
      R"({"id":"m1","title":null,"started_at":1,"ended_at":null,"duration_ms":null,"language":null,)"
      R"("folder_id":null,"device_id":"d","client_updated_at":5})";
  // One posted chunk, with ? where its number goes. It has no meeting_id, as the meeting is named
  // by the path.
  const std::string chunk = R"({"client_updated_at":1,"device_id":"dev-1","end_ms":1000,"id":"c?",)"
                            R"("speaker":"mic","start_ms":0,"text":"text c?"})";
  // Fills both marks at once: chunk_of('2') holds the id c2 and the text "text c2".
  auto chunk_of = [&](char n) {
    std::string c = chunk;
    for (auto& ch : c)
      if (ch == '?') ch = n;
    return c;
  };
  // The id in a path has different sources. The folder update goes to folders/f1, from the
  // payload, though the row id is other; the prune goes to m1, the row id, though its payload was
  // made with other. An action item's meeting comes from the payload, as its row id is a1. Absent
  // fields differ too: a title is sent as null and a folder's position as 0, while notes is left
  // out unless the payload has it.
  struct Case {
    std::vector<db::SyncQueueRow> batch;
    std::string method, path;
    // None means a request with an empty body and no content type, as the deletes send.
    std::optional<std::string> body;
  } cases[] = {
      {{row("update", "meetings", "m1", meeting_update)}, "POST", "/backend/v1/meetings", meeting_body},
      {{row("insert", "meetings", "m1",
            R"({"client_updated_at":5,"device_id":"d","id":"m1","notes":"n","folder_id":"f","started_at":1,"status":"recording"})")},
       "POST", "/backend/v1/meetings",
       R"({"id":"m1","title":null,"started_at":1,"ended_at":null,"duration_ms":null,"language":null,)"
       R"("folder_id":"f","notes":"n","device_id":"d","client_updated_at":5})"},
      {{row("delete", "meetings", "m/1?x", "{}")}, "DELETE", "/backend/v1/meetings/m%2F1%3Fx", std::nullopt},
      {{row("insert", "folders", "f1", R"({"client_updated_at":3,"id":"f1","name":"N","position":2})")}, "POST",
       "/backend/v1/folders", R"({"id":"f1","name":"N","position":2,"client_updated_at":3})"},
      {{row("update", "folders", "other", R"({"client_updated_at":3,"id":"f1","name":"N"})")}, "PUT",
       "/backend/v1/folders/f1", R"({"id":"f1","name":"N","position":0,"client_updated_at":3})"},
      {{row("delete", "folders", "f1", "{}")}, "DELETE", "/backend/v1/folders/f1", std::nullopt},
      {{row("update", "note_templates", "t1",
            R"({"client_updated_at":4,"context":null,"id":"t1","sections_json":"[]","title":"T","visibility":"private"})")},
       "POST", "/backend/v1/templates",
       R"({"id":"t1","title":"T","context":null,"sections_json":"[]","visibility":"private","client_updated_at":4})"},
      {{row("delete", "note_templates", "t1", "{}")}, "DELETE", "/backend/v1/templates/t1", std::nullopt},
      {{row("update", "summaries", "m1", db::summary_payload("s1", "m1", "text", "gpt", "dev", 7))}, "POST",
       "/backend/v1/meetings/m1/summary",
       R"({"id":"s1","summary_text":"text","model_used":"gpt","generated_at":7,"device_id":"dev","client_updated_at":7})"},
      {{row("insert", "action_items", "a1", db::action_item_payload("a1", "m1", "do", std::nullopt, "dev", 7))}, "POST",
       "/backend/v1/meetings/m1/action-items",
       R"({"items":[{"client_updated_at":7,"device_id":"dev","done":false,"id":"a1","owner":null,"text":"do"}]})"},
      {{row("insert", "transcript_chunks", "c1", chunk_payload("c1", "m1")),
        row("insert", "transcript_chunks", "c2", chunk_payload("c2", "m1")),
        row("insert", "transcript_chunks", "c3", chunk_payload("c3", "m1"))},
       "POST", "/backend/v1/meetings/m1/transcript",
       R"({"chunks":[)" + chunk_of('1') + "," + chunk_of('2') + "," + chunk_of('3') + "]}"},
      // A payload in another form than the producers write (escapes, nesting, spacing)
      // is read by the full parser and posted in the same form as the others.
      {{row("insert", "transcript_chunks", "c1", chunk_payload("c1", "m1")),
        row("insert", "transcript_chunks", "c2",
            R"({ "text": "\u0074ext c2", "id": "c2", "meeting_id": "m1", "extra": {"a": [1]}, "start_ms": 0,)"
            R"( "end_ms": 1000, "speaker": "mic", "device_id": "dev-1", "client_updated_at": 1 })")},
       "POST", "/backend/v1/meetings/m1/transcript", R"({"chunks":[)" + chunk_of('1') + "," + chunk_of('2') + "]}"},
      {{row("delete", "transcript_chunks", "m1", "not read")}, "DELETE", "/backend/v1/meetings/m1/transcript",
       std::nullopt},
      {{row("delete", "transcript_prune", "m1", db::transcript_prune_payload("other", -1))}, "POST",
       "/backend/v1/meetings/m1/transcript/prune", R"({"watermark":-1})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty 200 is enough for success: no route here needs anything from the answer's body.
    server.reply(c.method, c.path, FakeReply{200, ""});
    auto sent = post_batch(backend, c.batch);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    auto requests = server.requests();
    // The log grows by one per case, so the batch of three chunks, the eleventh case, must leave
    // it at 11 and not at 13.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(++n));
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-type"), std::nullopt);
    }
  }
}

TEST_F(PostBatch, LocalFaultsAreServerZeroAndSendNothing) {
  const std::string good_chunk = chunk_payload("c1", "m1");
  // Table names are matched by exact case. A second value after the object makes the payload
  // unreadable, while [1] is valid JSON that just has no meeting_id. One bad chunk refuses the
  // whole batch, even with good ones before it. A watermark has to be written as an integer within
  // 64 bits: 1e3 is refused although it equals 1000, and so is 9223372036854775808, one above the
  // largest value.
  struct Case {
    std::vector<db::SyncQueueRow> batch;
    std::string text;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {{row("update", "Meetings", "m1", "{}")}, "unknown_table: Meetings"},
      {{row("upsert", "meetings", "m1", "{}")}, "bad_op: upsert"},
      {{row("upsert", "folders", "f1", "{}")}, "bad_op: upsert"},
      {{row("update", "meetings", "m1", R"({"id":"m","device_id":"d","client_updated_at":1}{})")}, "parse_payload: "},
      {{row("update", "meetings", "m1", R"({"id":"m","client_updated_at":1})")}, "parse_payload: "},
      {{row("insert", "folders", "f1", R"({"id":"f1","client_updated_at":1})")}, "parse_folder_payload: "},
      {{row("insert", "note_templates", "t1", R"({"id":"t1"})")}, "parse_template_payload: "},
      {{row("update", "summaries", "m1", R"({"meeting_id":5})")}, "missing meeting_id in payload"},
      {{row("update", "summaries", "m1", "[1]")}, "missing meeting_id in payload"},
      {{row("update", "summaries", "m1", "not json")}, "parse_payload: "},
      {{row("update", "summaries", "m1", R"({"meeting_id":"m1","id":"s"})")}, "parse_summary_payload: "},
      {{row("insert", "action_items", "a1", R"({"meeting_id":"m1","id":"a","text":"t"})")},
       "parse_action_item_payload: "},
      {{row("insert", "transcript_chunks", "c1", good_chunk), row("insert", "transcript_chunks", "c2", good_chunk),
        row("insert", "transcript_chunks", "c3",
            R"({"meeting_id":"m1","id":"c3","start_ms":0,"end_ms":1,"device_id":"d","client_updated_at":1})")},
       "parse_chunk_payload: "},
      {{row("insert", "transcript_chunks", "c1", good_chunk), row("insert", "transcript_chunks", "c2", "{")},
       "parse_payload: "},
      {{row("insert", "transcript_chunks", "c1", R"({"id":"c1"})")}, "missing meeting_id in payload"},
      {{row("delete", "transcript_prune", "m1", R"({"watermark":1.5})")}, "missing watermark in payload"},
      {{row("delete", "transcript_prune", "m1", R"({"watermark":"123"})")}, "missing watermark in payload"},
      {{row("delete", "transcript_prune", "m1", R"({"watermark":1e3})")}, "missing watermark in payload"},
      {{row("delete", "transcript_prune", "m1", R"({"watermark":9223372036854775808})")},
       "missing watermark in payload"},
      {{row("delete", "transcript_prune", "m1", R"({"meeting_id":"m1"})")}, "missing watermark in payload"},
      {{}, "empty_batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sent = post_batch(backend, c.batch);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, ApiError::Kind::server);
    // No HTTP answer has status 0, so it tells a fault found locally from one the server reported
    // under the same kind.
    EXPECT_EQ(sent.error().status, 0);
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(sent.error().body.starts_with(c.text)) << sent.error().body;
      // A reason has to follow the prefix; the bare prefix is not enough.
      EXPECT_GT(sent.error().body.size(), c.text.size());
    } else {
      EXPECT_EQ(sent.error().body, c.text);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostBatch, AnswersMapByRouteAndStatus) {
  // A 404 to a delete or a prune is success, since what it should remove is already gone; to an
  // insert it is an error. 503 has a kind of its own, apart from the 500. A 201 counts even when
  // its body is not JSON, but not as text/html. The prune's watermark is the largest signed 64-bit
  // integer, which is still accepted.
  struct Case {
    db::SyncQueueRow r;
    std::string method, path;
    FakeReply reply;
    std::optional<ApiError> error;
  } cases[] = {
      {row("delete", "meetings", "m1", "{}"), "DELETE", "/backend/v1/meetings/m1", {404, ""}, std::nullopt},
      {row("delete", "transcript_prune", "m1", R"({"watermark":9223372036854775807})"), "POST",
       "/backend/v1/meetings/m1/transcript/prune", {404, ""}, std::nullopt},
      {row("insert", "folders", "f1", R"({"id":"f1","name":"N","client_updated_at":1})"), "POST",
       "/backend/v1/folders", {404, "gone"}, ApiError{ApiError::Kind::not_found}},
      {row("insert", "folders", "f1", R"({"id":"f1","name":"N","client_updated_at":1})"), "POST",
       "/backend/v1/folders", {500, "boom"}, ApiError::server(500, "boom")},
      {row("insert", "folders", "f1", R"({"id":"f1","name":"N","client_updated_at":1})"), "POST",
       "/backend/v1/folders", {503, "busy"}, ApiError{ApiError::Kind::kill_switched}},
      {row("insert", "folders", "f1", R"({"id":"f1","name":"N","client_updated_at":1})"), "POST",
       "/backend/v1/folders", {201, "not json", "text/plain"}, std::nullopt},
      // An HTML page is not the backend's answer (a captive portal's): no success.
      {row("insert", "folders", "f1", R"({"id":"f1","name":"N","client_updated_at":1})"), "POST",
       "/backend/v1/folders", {201, "<<not json>>", "text/html"}, ApiError::network("not_backend_answer: 201 text/html")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.reply.status));
    // The folder cases share one route, so this reply has to replace the one of the case before.
    server.reply(c.method, c.path, c.reply);
    auto sent = post_batch(backend, std::vector{c.r});
    if (c.error) {
      ASSERT_FALSE(sent.has_value());
      // Compares the whole error: the 500 keeps its text boom, while the 404 and the 503 are
      // expected as a bare kind.
      EXPECT_EQ(sent.error(), *c.error);
    } else {
      EXPECT_TRUE(sent.has_value()) << sent.error().display();
    }
  }
}

TEST_F(PostBatch, WithoutASessionWellFormedRowsAreUnauthenticatedAndMalformedOnesStillFailToParse) {
  // With the session file gone there is no token to send; a row that parses gets as far as the
  // session check and stops there.
  ASSERT_TRUE(auth::delete_session_file(session).has_value());
  auto good = post_batch(backend, std::vector{row("delete", "meetings", "m1", "{}")});
  ASSERT_FALSE(good.has_value());
  EXPECT_EQ(good.error(), ApiError::unauthenticated());
  // The broken payload is reported as such and not as unauthenticated, so a lost session does not
  // hide a row that would fail when signed in as well.
  auto bad = post_batch(backend, std::vector{row("update", "meetings", "m1", "{")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().body.starts_with("parse_payload: "));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvane::sync
