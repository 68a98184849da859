// The note-template commands through the dispatcher: the checks in their order, what a
// save stores and queues (and that row, payload and queue row agree on the change time),
// the soft delete, the list and the built-in templates.
#include "commands/templates.h"

#include <string>

#include "commands/library_fixture.h"
#include "db/templates.h"
#include "host/device_id.h"
#include "records/templates.h"
#include "summary/builtin_templates.h"

namespace orvane::commands {
namespace {

using json::Value;
using test::repeat;

// The commands are run by name through call(), while row() reads the table with its own SQL, so
// what a save stored is seen without going through the list command.
class TemplatesTest : public test::LibraryTest {
 protected:
  ipc::Reply save(Value tmpl) { return call("upsert_template", {{"template", std::move(tmpl)}}); }
  std::int64_t now() { return clock.now_unix_ms(); }
  // title, context, sections_json, client_updated_at, created_at, deleted_at IS NULL of one row.
  std::string row(const std::string& id) {
    auto lease = app.pool.load()->acquire();
    // In SQL a NULL operand of || makes the whole result NULL, so the two columns that may be NULL
    // are replaced by '<null>'. That also keeps a NULL context apart from an empty one. A new
    // column belongs at a fixed place here, since the tests compare whole rows as well as their
    // starts and ends.
    auto r = db::query_optional(
        **lease,
        "SELECT title || '|' || COALESCE(context, '<null>') || '|' || COALESCE(sections_json, '<null>') || '|' || "
        "client_updated_at || '|' || created_at || '|' || (deleted_at IS NULL) || '|' || device_id "
        "FROM note_templates WHERE id = ?",
        [](db::Statement& s) { return s.text(0); }, id);
    return r && *r ? **r : "<none>";
  }
};

// The order is title, then visibility, then id. The first case breaks all three rules and must
// report the title; the fifth has a good title but a wrong visibility and a reserved id, and must
// report the visibility. Visibility is matched exactly, with neither case nor blanks forgiven.
TEST_F(TemplatesTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  struct Case {
    Value tmpl;
    const char* error;
  } cases[] = {
      {{{"title", "   "}, {"visibility", "public"}, {"id", "builtin:x"}}, "title_length_invalid"},
      {{{"title", ""}}, "title_length_invalid"},
      {{{"title", repeat("a", 201)}}, "title_length_invalid"},
      {{{"title", repeat("\u20ac", 201)}}, "title_length_invalid"},
      {{{"title", "T"}, {"visibility", "Private"}, {"id", "builtin:x"}}, "invalid_visibility"},
      {{{"title", "T"}, {"visibility", " private"}}, "invalid_visibility"},
      {{{"title", "T"}, {"visibility", "private "}}, "invalid_visibility"},
      {{{"title", "T"}, {"id", "builtin:x"}}, "reserved_id_prefix"},
      {{{"title", "T"}, {"id", "builtin:"}}, "reserved_id_prefix"},
      // An identifier that cannot name the template on the backend.
      {{{"title", "T"}, {"id", ""}}, "invalid_template_id"},
      {{{"title", "T"}, {"id", "."}}, "invalid_template_id"},
      {{{"title", "T"}, {"id", ".."}}, "invalid_template_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(save(c.tmpl), error(c.error)) << c.tmpl.dump();
  // None of the refused saves may leave a trace, neither a row nor a queue entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_templates"), 0);
  EXPECT_TRUE(queue().empty());

  // Accepted: 200 characters of three bytes each, ids that only look like the prefix.
  for (Value ok_tmpl : {Value{{"title", " " + repeat("\u20ac", 200) + " "}, {"id", "builtin"}},
                        Value{{"title", repeat("a", 200)}, {"id", "BUILTIN:x"}}, Value{{"title", "T"}, {"id", "..."}}}) {
    // "BUILTIN:x" passes because the reserved prefix is compared with case, "builtin" because it
    // has no colon, and "..." because just the one-dot and two-dot names are unusable.
    EXPECT_TRUE(save(ok_tmpl).has_value()) << ok_tmpl.dump();
  }
  // The title went in with a blank at each end, 202 characters in all, and is accepted because the
  // limit of 200 applies after trimming. 200 characters of three bytes make the 600 bytes cut from
  // the front of the row.
  EXPECT_EQ(row("builtin").substr(0, 600), repeat("\u20ac", 200));
  // For these two only the failure matters; the error text is left open.
  EXPECT_FALSE(call("upsert_template", Value::object()).has_value()) << "template is required";
  EXPECT_FALSE(save({{"context", "c"}}).has_value()) << "title is required";
}

TEST_F(TemplatesTest, NewAndEditedTemplatesAreStoredAndQueued) {
  // No id is given, so the save must make one. The unknown keys "extra" and "unknown" must be
  // dropped without failing the save.
  auto reply = save({{"title", "  Retro  "},
                     {"sections", {{{"title", "Went well"}, {"instructions", " as is "}, {"extra", 1}},
                                   {{"title", "Ideas"}, {"title_pt", "Ideias"}, {"instructions", "x"}}}},
                     {"unknown", true}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The reply is JSON text, a quoted string, so it has to be parsed before the id can be used in a
  // query.
  const std::string id = json::parse_value(*reply).value().get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // Keys come out in the order title, title_pt, instructions, and title_pt is left out where the
  // input had none. Instructions keep their outer blanks, unlike the template's title.
  const std::string sections =
      R"([{"title":"Went well","instructions":" as is "},{"title":"Ideas","title_pt":"Ideias","instructions":"x"}])";
  const std::string t = std::to_string(now());
  const std::string device = host::device_id_or_unknown(dir.path());
  // A new row has the same time for its change and its creation, which is why t appears twice.
  EXPECT_EQ(row(id), "Retro|<null>|" + sections + "|" + t + "|" + t + "|1|" + device);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "insert");
  EXPECT_EQ(rows[0].table_name, "note_templates");
  EXPECT_EQ(rows[0].row_id, id);
  EXPECT_EQ(rows[0].client_updated_at, now());
  // The payload is compared as text, so its key order counts. sections_json travels as a string
  // that holds JSON, not as a nested array, hence the second quoting by json::write. The
  // visibility was not given and becomes "private".
  EXPECT_EQ(rows[0].payload_json, R"({"client_updated_at":)" + t + R"(,"context":null,"id":")" + id +
                                       R"(","sections_json":)" + json::write(sections) +
                                       R"(,"title":"Retro","visibility":"private"})");

  // An id no row has is inserted, but queued as an update; an empty context stays empty.
  clock.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(save({{"id", "mine"}, {"title", "Mine"}, {"context", ""}}), ipc::Reply("\"mine\""));
  // Nothing stands between the first two bars because the context is empty text, not NULL.
  // Sections that were not given are stored as an empty array.
  EXPECT_EQ(row("mine"), "Mine||[]|" + std::to_string(now()) + "|" + std::to_string(now()) + "|1|" + device);
  EXPECT_EQ(queue().back().op, "update");
  EXPECT_EQ(json::parse_value(queue().back().payload_json).value().at("context"), "");
}

// When the clock is not past the stored change time, the save is stamped one above that time, so
// an edit is not lost to a slow clock or to a second save in the same millisecond.
TEST_F(TemplatesTest, ASaveAlwaysWinsOverTheRowItEdits) {
  ASSERT_TRUE(save({{"id", "t"}, {"title", "One"}}).has_value());
  const std::int64_t t0 = now();
  // Same millisecond: the edit is stamped one past the stored row.
  ASSERT_TRUE(save({{"id", "t"}, {"title", "Two"}}).has_value());
  EXPECT_TRUE(row("t").starts_with("Two|")) << row("t");
  // The creation time stays at t0 while the change time moves on, so an edit must not rewrite
  // created_at.
  EXPECT_NE(row("t").find("|" + std::to_string(t0 + 1) + "|" + std::to_string(t0) + "|"), std::string::npos)
      << "changed at t0+1, created at t0: " << row("t");
  auto rows = queue();
  ASSERT_EQ(rows.size(), 2u);
  // The queue entry, its payload and the row must all carry t0 + 1; a stamp taken from the clock a
  // second time would give t0 here.
  EXPECT_EQ(rows[1].client_updated_at, t0 + 1);
  EXPECT_EQ(json::parse_value(rows[1].payload_json).value().at("client_updated_at"), t0 + 1);
  EXPECT_EQ(json::parse_value(rows[1].payload_json).value().at("title"), "Two");

  // A row pulled from a device whose clock runs ahead.
  exec("UPDATE note_templates SET client_updated_at = " + std::to_string(t0 + 60'000) + " WHERE id = 't'");
  // The test clock still stands at t0 while the row says t0 + 60000, so the save has to take
  // 60001.
  ASSERT_TRUE(save({{"id", "t"}, {"title", "Three"}}).has_value());
  EXPECT_TRUE(row("t").starts_with("Three|")) << row("t");
  EXPECT_EQ(queue().back().client_updated_at, t0 + 60'001);

  // A deleted template comes back live.
  ASSERT_EQ(call("delete_template", {{"templateId", "t"}}), ipc::Reply("null"));
  // The 0 is the result of deleted_at IS NULL: the row is still there, but marked as deleted.
  EXPECT_TRUE(row("t").ends_with("|0|" + host::device_id_or_unknown(dir.path()))) << row("t");
  ASSERT_TRUE(save({{"id", "t"}, {"title", "Four"}}).has_value());
  EXPECT_TRUE(row("t").starts_with("Four|")) << row("t");
  EXPECT_NE(row("t").find("|1|"), std::string::npos) << row("t");
}

TEST_F(TemplatesTest, ASaveThatTheStoredRowOutranksIsRefusedAndNotQueued) {
  ASSERT_TRUE(save({{"id", "t"}, {"title", "One"}}).has_value());
  // This is the largest 64-bit signed integer, so no later stamp exists and the stored row cannot
  // be outranked.
  exec("UPDATE note_templates SET client_updated_at = 9223372036854775807 WHERE id = 't'");
  // The first save queued an entry of its own; with that gone, an empty queue at the end shows
  // that the refused save added nothing.
  exec("DELETE FROM sync_queue");
  EXPECT_EQ(save({{"id", "t"}, {"title", "Two"}}), error(std::string(db::kTemplateNotSaved)));
  EXPECT_TRUE(row("t").starts_with("One|")) << row("t");
  EXPECT_TRUE(queue().empty());
}

TEST_F(TemplatesTest, DeleteOfAnUnusableIdentifierIsRefused) {
  // These are the same three ids that a save refuses.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(call("delete_template", {{"templateId", id}}), error("invalid_template_id")) << "'" << id << "'";
  }
  EXPECT_TRUE(queue().empty());
}

TEST_F(TemplatesTest, DeleteIsSoftAndAlwaysQueued) {
  EXPECT_EQ(call("delete_template", {{"templateId", "builtin:stand_up"}}), error("cannot_delete_builtin"));
  EXPECT_TRUE(queue().empty());
  // Deleting an id that no row has still succeeds and is still queued.
  ASSERT_EQ(call("delete_template", {{"templateId", "nothing"}}), ipc::Reply("null"));
  ASSERT_TRUE(save({{"id", "t"}, {"title", "T"}}).has_value());
  clock.advance(std::chrono::milliseconds(3));
  ASSERT_EQ(call("delete_template", {{"templateId", "t"}}), ipc::Reply("null"));
  ASSERT_EQ(call("delete_template", {{"templateId", "t"}}), ipc::Reply("null"));
  auto rows = queue();
  // Entry 0 is the delete of "nothing", entry 1 the save of "t", entries 2 and 3 its two deletes.
  // The second delete of "t" is queued although the row was already marked.
  ASSERT_EQ(rows.size(), 4u);
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(rows[i].op, "delete");
    EXPECT_EQ(rows[i].payload_json, "{}");
  }
  // The clock moved 3 ms after the save, so a match here proves that the delete stamped both
  // columns with its own time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_templates WHERE id = 't' AND deleted_at = " + std::to_string(now()) +
                  " AND client_updated_at = " + std::to_string(now())),
            1);
  EXPECT_EQ(call("list_templates"), ipc::Reply("[]"));
}

TEST_F(TemplatesTest, ListNewestFirstWithUnreadableSectionsEmpty) {
  exec("INSERT INTO note_templates (id, title, context, sections_json, visibility, device_id, client_updated_at, "
       "created_at) VALUES "
       "('old', 'Old', NULL, NULL, 'private', 'd', 1, 100), "
       "('bad', 'Bad', 'c', '{\"title\":1}', 'private', 'd', 2, 200), "
       "('new', 'New', '', '[{\"title\":\"S\",\"instructions\":\"I\"}]', 'private', 'd', 3, 300)");
  // The warning goes to stderr, so the capture has to start before the command runs.
  testing::internal::CaptureStderr();
  auto reply = call("list_templates");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, ipc::Reply(R"([{"id":"new","title":"New","context":"","sections":[{"title":"S","instructions":"I"}],)"
                              R"("visibility":"private","is_builtin":false,"client_updated_at":3},)"
                              R"({"id":"bad","title":"Bad","context":"c","sections":[],"visibility":"private",)"
                              R"("is_builtin":false,"client_updated_at":2},)"
                              R"({"id":"old","title":"Old","context":null,"sections":[],"visibility":"private",)"
                              R"("is_builtin":false,"client_updated_at":1}])"));
  // The sections of "bad" are valid JSON but an object instead of an array, which gives an empty
  // list and one warning. The NULL sections of "old" also give an empty list, but without a
  // warning.
  EXPECT_TRUE(log.starts_with("[templates] WARN parse sections_json for bad: ")) << log;
  EXPECT_EQ(std::ranges::count(log, '\n'), 1);
}

TEST_F(TemplatesTest, BuiltinsWhateverTheDatabaseHolds) {
  const ipc::Reply builtins = records::write_builtin_templates(summary::builtin_templates());
  EXPECT_EQ(call("get_builtin_templates"), builtins);
  // With the table gone, a command that touched it would fail; the built-in templates must still
  // come back unchanged.
  exec("DROP TABLE note_templates");
  EXPECT_EQ(call("get_builtin_templates"), builtins);
}

TEST_F(TemplatesTest, WithoutADeviceIdentifierRowsCarryUnknown) {
  // The device id cannot be looked up without the data directory. The save must go through all the
  // same, with "unknown" in both the row and the queue entry.
  app.app_data_dir = [] { return std::expected<std::filesystem::path, std::string>(std::unexpected("unknown path")); };
  ASSERT_TRUE(save({{"id", "t"}, {"title", "T"}}).has_value());
  EXPECT_TRUE(row("t").ends_with("|unknown")) << row("t");
  EXPECT_EQ(queue().at(0).device_id, "unknown");
}

}  // namespace
}  // namespace orvane::commands
