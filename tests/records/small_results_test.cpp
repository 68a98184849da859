/*
 * Checks the JSON text of three small records: sync status, feature flags and share payloads. Sync
 * status is only written, while the other two are read from a response body and written out again,
 * so their tests follow a body through the reader and compare the resulting text. Refused bodies
 * are checked for failure and, where given, for the error message. No test depends on another.
 */
#include <string>

#include <gtest/gtest.h>

#include "records/small_results.h"

namespace orvane::records {
namespace {

TEST(SyncStatusWrite, KeysInOrderNullWhenNoError) {
  EXPECT_EQ(write_sync_status({}),
            R"({"pending":0,"lastError":null,"lastSyncAt":0,"waitingRecordings":0,"refusedChanges":0,"refusedError":null,)"
            R"("pulling":false,"pullError":null,"pullRetryAt":0})");
  // The values are given by position and must follow the field order of the struct. The pending
  // count is the largest unsigned 64-bit value and has to be written in full, which a signed or
  // floating-point conversion would spoil.
  EXPECT_EQ(write_sync_status({18446744073709551615u, "http 500: \"down\"\n", -1, 2, 3, "http_413: big", true,
                               "get_meetings_page: network: timed out", 1700000002000}),
            R"({"pending":18446744073709551615,"lastError":"http 500: \"down\"\n","lastSyncAt":-1,"waitingRecordings":2,)"
            R"("refusedChanges":3,"refusedError":"http_413: big","pulling":true,)"
            R"("pullError":"get_meetings_page: network: timed out","pullRetryAt":1700000002000})");
}

TEST(FeatureFlagsBody, AbsentIsFalseNullIsRefused) {
  struct Case { const char* body; bool ok; bool byok; };
  // The default of false stands in only for a missing value: {} and [] are accepted, but an
  // explicit null is refused. Strings and numbers are not converted to booleans, and a repeated
  // key fails even when both values agree. Text after the first value, as in {} {}, refuses the
  // body.
  const Case cases[] = {
      {"{}", true, false},
      {"[]", true, false},
      {R"( {"byok_enabled":true,"beta":{"x":[1]},"byokEnabled":false} )", true, true},
      {"[true]", true, true},
      {R"({"byokEnabled":true})", true, false},  // only the snake_case key is known
      {R"({"byok_enabled":null})", false, false},
      {R"({"byok_enabled":"true"})", false, false},
      {R"({"byok_enabled":1})", false, false},
      {R"({"byok_enabled":true,"byok_enabled":true})", false, false},
      {"[true,false]", false, false},
      {"[null]", false, false},
      {"true", false, false},
      {R"({} {})", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = read_feature_flags_body(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " " + r.error());
    if (c.ok) {
      // Checked only for accepted bodies, so the byok value of a refused case has no effect.
      EXPECT_EQ(r->byok_enabled, c.byok) << c.body;
      EXPECT_EQ(write_feature_flags(*r), c.byok ? R"({"byok_enabled":true})" : R"({"byok_enabled":false})");
    }
  }
  EXPECT_EQ(read_feature_flags_body(R"({"byok_enabled":null})").error(),
            "invalid type: null, expected a boolean at byok_enabled");
  EXPECT_NE(read_feature_flags_body("[true,false]").error().find("invalid length 2, expected struct FeatureFlags"),
            std::string::npos);
  EXPECT_NE(read_feature_flags_body("true").error().find("struct FeatureFlags"), std::string::npos);
}

TEST(SharePayloadBody, ReadFromTheBackendWrittenWithCamelCaseViewCount) {
  // body is what the reader receives and front is the text expected from the writer, which renames
  // "view_count" to "viewCount".
  struct Case { const char* body; const char* front; };
  const Case cases[] = {
      {R"({"token":"tk","url":"https://x/s/tk","view_count":12})",
       R"({"token":"tk","url":"https://x/s/tk","viewCount":12})"},
      {R"({"url":"u","token":"t"})", R"({"token":"t","url":"u","viewCount":0})"},
      // The reader knows only the snake_case key.
      {R"({"token":"t","url":"u","viewCount":7})", R"({"token":"t","url":"u","viewCount":0})"},
      {R"(["t","u"])", R"({"token":"t","url":"u","viewCount":0})"},
      {R"(["t","u",-3])", R"({"token":"t","url":"u","viewCount":-3})"},
      {R"({"token":"t","url":"u","view_count":-9223372036854775808,"created_at":1})",
       R"({"token":"t","url":"u","viewCount":-9223372036854775808})"},
  };
  // An unknown "viewCount" on input is skipped, so its 7 is lost and the default 0 is written. In
  // the array form the count comes last and may be left off.
  for (const auto& c : cases) {
    auto r = read_share_payload_body(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << " " << r.error();
    EXPECT_EQ(write_share_payload(*r), c.front) << c.body;
  }
}

TEST(SharePayloadBody, Refusals) {
  struct Case { const char* body; const char* error; };
  // The length errors always name 3 elements, although two are enough because the count has a
  // default; ["t"] fails since "url" has none. A null count is not treated as missing. 1.0 is
  // refused despite being whole, and 9223372036854775808 is one above the signed 64-bit maximum.
  const Case cases[] = {
      {R"({"token":"t","url":"u","view_count":null})", "invalid type: null, expected i64 at view_count"},
      {R"({"url":"u"})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `url`"},
      {R"(["t"])", "invalid length 1, expected struct SharePayload with 3 elements"},
      {R"(["t","u",1,2])", "invalid length 4, expected struct SharePayload with 3 elements"},
      {R"({"token":"t","url":"u","token":"t"})", "duplicate field `token`"},
      {R"({"token":"t","url":"u","view_count":1.0})", nullptr},
      {R"({"token":"t","url":"u","view_count":"3"})", nullptr},
      {R"({"token":"t","url":"u","view_count":9223372036854775808})", nullptr},
      {R"({"token":1,"url":"u"})", nullptr},
      {R"({"token":"t","url":"u"}x)", nullptr},
      {R"("t")", "invalid type: string, expected struct SharePayload"},
  };
  for (const auto& c : cases) {
    auto r = read_share_payload_body(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    // Cases with a null error only have to fail; their wording is not fixed here.
    if (c.error) EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace orvane::records
