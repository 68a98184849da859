/*
 * Pins down, by comparing exact texts, how page settings become a content security policy and a
 * JSON object, and how a JSON text of overrides is laid over existing automation settings. Each
 * test builds its own values, so they run in any order. Refused input shows up in two ways: an
 * empty origin or a closed policy for the page, an error text for the overrides.
 */
#include <gtest/gtest.h>

#include "lib/automation.h"
#include "lib/page_settings.h"

namespace orvane::lib {
namespace {

TEST(PageSettings, OnlyAPlainOriginEntersThePolicy) {
  struct Case {
    const char* text;
    bool plain;
  } cases[] = {
      {"https://us.i.posthog.com", true},
      {"http://127.0.0.1:43211", true},
      {"https://a-b.example", true},
      {"https://x.example; script-src *", false},
      {"https://x.example/path", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://-x.example", false},
      {"", false},
  };
  // Only emptiness is compared: an empty result means refused, and the text returned for an
  // accepted origin is not checked here.
  for (const Case& c : cases) EXPECT_EQ(!plain_origin(c.text).empty(), c.plain) << c.text;
}

TEST(PageSettings, PolicyConnectsOnlyToTheAnalyticsOriginWhileAnalyticsIsOn) {
  PageSettings s{.analytics_key = "", .analytics_host = "https://us.i.posthog.com"};
  // An empty key alone turns analytics off, even though the host is a valid origin.
  EXPECT_NE(content_security_policy(s).find("connect-src 'none';"), std::string::npos);
  s.analytics_key = "phc_test";
  const std::string on = content_security_policy(s);
  EXPECT_NE(on.find("connect-src https://us.i.posthog.com;"), std::string::npos) << on;
  EXPECT_NE(on.find("img-src 'self' https:;"), std::string::npos);
  EXPECT_NE(on.find("style-src 'self';"), std::string::npos);
  // The key is still set, so the host alone must close the policy. Copied in as it stands, its
  // semicolon would end connect-src and begin a script-src directive.
  s.analytics_host = "https://x.example; script-src *";
  EXPECT_NE(content_security_policy(s).find("connect-src 'none';"), std::string::npos);
  EXPECT_EQ(content_security_policy(s).find("script-src *"), std::string::npos);
}

TEST(PageSettings, JsonNamesEverySettingInCamelCase) {
  // The values are positional, so they follow the field order of PageSettings. The whole text is
  // compared, which also fixes the key order and keeps the empty updateEndpoint present.
  EXPECT_EQ(page_settings_json({"k", "https://h", "https://d", ""}),
            R"({"analyticsKey":"k","analyticsHost":"https://h","downloadPage":"https://d","updateEndpoint":""})");
}

TEST(AutomationOverrides, ReplaceOnlyTheGivenKeysAndRefuseAnythingElse) {
  AutomationSettings base;
  base.services.backend = "https://api.example";
  base.services.firebase_auth = "https://auth.example";
  base.page.analytics_host = "https://h.example";
  // One key is given in each group, so its neighbours firebase_auth and analytics_host must keep
  // the values from base.
  auto applied = apply_automation_overrides(
      base, R"({"services":{"backend":"http://127.0.0.1:9"},"page":{"analytics_key":"k"}})");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->services.backend, "http://127.0.0.1:9");
  EXPECT_EQ(applied->services.firebase_auth, "https://auth.example");
  EXPECT_EQ(applied->page.analytics_key, "k");
  EXPECT_EQ(applied->page.analytics_host, "https://h.example");

  // Errors name the dotted path of the offending key. Valid JSON that is an array and text that
  // does not parse share one message.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"services":{"backend":1}})", "services.backend is not a text"},
      {R"({"services":{"bakend":"x"}})", "unknown key services.bakend"},
      {R"({"servers":{}})", "unknown key servers"},
      {R"({"page":[]})", "page is not an object"},
      {"[1]", "not a JSON object"},
      {"{", "not a JSON object"},
  };
  for (const auto& [text, error] : refused) {
    auto r = apply_automation_overrides(base, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace orvane::lib
