/*
 * Checks that an application id is looked up by how it begins in three tables (meeting apps,
 * browsers and chat apps) and that at most one of them answers. The first test goes through the
 * lookup functions, the second reads the rows of the tables themselves.
 */
#include "capture/call_apps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::capture {
namespace {

// One id with the name each lookup must give; nullopt means that the lookup must find nothing.
struct LookupCase {
  std::string_view app_id;
  std::optional<std::string_view> meeting;
  std::optional<std::string_view> browser;
  std::optional<std::string_view> chat;
};

TEST(CallAppsTest, LookupsMatchByCaseSensitivePrefixInOneTableOnly) {
  const LookupCase cases[] = {
      {"com.microsoft.teams2", "Microsoft Teams", std::nullopt, std::nullopt},
      {"us.zoom.xos", "Zoom", std::nullopt, std::nullopt},
      {"com.google.Chrome", std::nullopt, "Google Chrome", std::nullopt},
      {"com.google.Chrome.canary", std::nullopt, "Google Chrome", std::nullopt},
      {"org.telegram.desktop", std::nullopt, std::nullopt, "Telegram"},
      {"desktop.WhatsApp", std::nullopt, std::nullopt, "WhatsApp"},
      {"com.hnc.Discord", std::nullopt, std::nullopt, "Discord"},
      {"COM.GOOGLE.CHROME", std::nullopt, std::nullopt, std::nullopt},
      {"com.hnc.discord", std::nullopt, std::nullopt, std::nullopt},
      {"exe:zoom", std::nullopt, std::nullopt, std::nullopt},
      {"exe:", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"us.zoom", std::nullopt, std::nullopt, std::nullopt},  // shorter than the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app_id));
    EXPECT_EQ(meeting_app_display_name(c.app_id), c.meeting);
    EXPECT_EQ(browser_display_name(c.app_id), c.browser);
    EXPECT_EQ(chat_app_display_name(c.app_id), c.chat);
    // True exactly when at least one of the three lookups is expected to give a name.
    EXPECT_EQ(is_call_app(c.app_id), c.meeting || c.browser || c.chat);
  }
}

// If one prefix began another, an id could match two rows, and the answer would depend on which is
// tried first.
TEST(CallAppsTest, NoPrefixBeginsAnotherAcrossTheThreeTables) {
  std::vector<std::string_view> prefixes;
  for (const auto& row : meeting_apps) prefixes.push_back(row.app_id_prefix);
  for (const auto& row : known_browsers) prefixes.push_back(row.app_id_prefix);
  for (const auto& row : chat_apps) prefixes.push_back(row.app_id_prefix);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // Each pair is tried both ways round, because starts_with holds in one direction only; equal
    // prefixes in two rows fail as well.
    for (std::size_t j = 0; j < prefixes.size(); ++j) {
      if (i == j) continue;
      EXPECT_FALSE(prefixes[i].starts_with(prefixes[j])) << prefixes[i] << " / " << prefixes[j];
    }
  }
}

}  // namespace
}  // namespace orvane::capture
