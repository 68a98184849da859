// The built-in templates against a golden file of their exact texts.
#include "summary/builtin_templates.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::summary {
namespace {

std::string golden_text() {
  const std::string path = std::string(ORVANE_TEST_DATA_DIR) + "/builtin_templates.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing fixture " << path;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // The file is laid out for reading; the front end gets the compact form, keys in the
  // file's order.
  return nlohmann::ordered_json::parse(text).dump();
}

TEST(BuiltinTemplates, AnswerMatchesTheGoldenFileByteForByte) {
  EXPECT_EQ(records::write_builtin_templates(builtin_templates()), golden_text());
}

TEST(BuiltinTemplates, LookupAndReservedPrefix) {
  ASSERT_NE(find_builtin_template("builtin:stand_up"), nullptr);
  EXPECT_EQ(find_builtin_template("builtin:stand_up")->sections.size(), 3u);
  EXPECT_EQ(find_builtin_template("builtin:one_on_one")->title, "1:1");
  EXPECT_EQ(find_builtin_template("builtin:Stand_up"), nullptr);
  EXPECT_EQ(find_builtin_template("stand_up"), nullptr);

  struct Case {
    const char* id;
    bool reserved;
  } cases[] = {{"builtin:", true}, {"builtin:x", true}, {"builtin", false}, {"BUILTIN:x", false},
               {"", false},        {" builtin:x", false}, {"builtinx", false}};
  for (const auto& c : cases) EXPECT_EQ(has_builtin_prefix(c.id), c.reserved) << c.id;
}

}  // namespace
}  // namespace orvane::summary
