// The names users give folders and templates are one line of text: every command that
// takes one refuses a control character inside it with its invalid-name error and writes
// nothing, and takes any other character.
#include "commands/names.h"

#include <string>

#include "commands/library_fixture.h"

namespace orvane::commands {
namespace {

using json::Value;

// Runs names through the two validators and through the create, rename and upsert commands,
// against a library that starts with one folder 'f' and one template 't', both called 'Old'. The
// refusal test looks at the tables after its whole loop, so a single stray write by any of its
// calls shows up there. The acceptance test gives the same two rows one name after another and
// reads each back before sending the next.
class NamesTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    exec("INSERT INTO folders (id, name, position, device_id, client_updated_at, created_at) "
         "VALUES ('f', 'Old', 0, 'd', 1, 1)");
    exec("INSERT INTO note_templates (id, title, visibility, device_id, client_updated_at, created_at) "
         "VALUES ('t', 'Old', 'private', 'd', 1, 1)");
  }
  std::string stored(std::string_view sql) {
    auto lease = app.pool.load()->acquire();
    auto r = db::query_one(**lease, sql, [](db::Statement& s) { return s.text(0); });
    return r ? *r : "<none>";
  }
};

// The error of a refused name, "taken" for one taken.
template <class Result>
std::string refusal(const Result& r) {
  return r ? std::string("taken") : std::string(r.error());
}

// The explicit length 3 keeps the NUL: built from the bare literal, the string would end at it and
// hold just "a". Each character stands between two letters because white space at the ends is
// trimmed, so a tab or line break there would be accepted.
const std::string kRefused[] = {
    std::string("a\0b", 3), "a\u0001b", "a\u001fb", "a\u007fb", "a\u0085b", "a\u009fb", "a\tb", "a\nb", "a\r\nb",
};
// U+00A0 comes directly after U+009F, the last refused character above, so the pair pins the upper
// edge of the refused range.
const std::string kTaken[] = {"a b", "\u00e9", "\U0001F600", "a\u00a0b", "\u65e5\u672c"};

TEST_F(NamesTest, ControlCharactersInsideANameAreRefusedByEveryCommand) {
  for (const std::string& name : kRefused) {
    const std::string shown = Value(name).dump();
    EXPECT_EQ(refusal(validate_folder_name(name)), "name_invalid") << shown;
    EXPECT_EQ(refusal(validate_template_title(name)), "title_length_invalid") << shown;
    const std::pair<std::string, Value> calls[] = {
        {"create_folder", {{"name", name}}},
        {"rename_folder", {{"folderId", "f"}, {"name", name}}},
        {"upsert_template", {{"template", {{"title", name}}}}},
        {"upsert_template", {{"template", {{"id", "t"}, {"title", name}}}}},
    };
    // The upsert is tried without an id and with the id of the stored template, so neither a new
    // title nor a changed one gets past the check.
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(refusal(call(command, args)), command == "upsert_template" ? "title_length_invalid" : "name_invalid")
          << command << " " << shown;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(stored("SELECT name FROM folders WHERE id = 'f'"), "Old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_templates"), 1);
  EXPECT_EQ(stored("SELECT title FROM note_templates WHERE id = 't'"), "Old");
  EXPECT_TRUE(queue().empty());
}

TEST_F(NamesTest, OtherCharactersAreTakenAsTheyStand) {
  for (const std::string& name : kTaken) {
    const std::string shown = Value(name).dump();
    EXPECT_EQ(ok("create_folder", {{"name", name}}).value("name", std::string()), name) << shown;
    ASSERT_EQ(call("rename_folder", {{"folderId", "f"}, {"name", name}}), ipc::Reply("null")) << shown;
    EXPECT_EQ(stored("SELECT name FROM folders WHERE id = 'f'"), name) << shown;
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(call("upsert_template", {{"template", {{"id", "t"}, {"title", name}}}}).has_value()) << shown;
    EXPECT_EQ(stored("SELECT title FROM note_templates WHERE id = 't'"), name) << shown;
  }
  // Line breaks and tabs at the ends are white space, trimmed as before.
  EXPECT_EQ(ok("create_folder", {{"name", "\t Work\r\n"}}).value("name", std::string()), "Work");
}

}  // namespace
}  // namespace orvane::commands
