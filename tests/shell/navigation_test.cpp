/*
 * Checks the two decisions made about a URI: whether it is a page of the application's own host,
 * and whether a navigation to it loads, is handed to the external opener or is refused. The tables
 * lean towards near misses, because a URI wrongly taken for an own page would load inside the
 * application.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::shell {
namespace {

TEST(AppUrl, PagesOfTheApplicationHost) {
  // The leading slash is optional, and both forms give exactly one slash after the host.
  EXPECT_EQ(app_page_url("index.html?window=pill"), "orvane://app/index.html?window=pill");
  EXPECT_EQ(app_page_url("/index.html"), "orvane://app/index.html");

  // The host has to match as a whole, so "app.evil.example" fails although it begins with "app". A
  // user part or a port also disqualifies the URI, and "orvane:app/index.html" has no host at all.
  struct Case {
    const char* uri;
    bool ours;
  } cases[] = {
      {"orvane://app/index.html", true},
      {"orvane://app/index.html?window=detect", true},
      {"orvane://app/", true},
      {"ORVANE://app/index.html", true},  // schemes compare without case
      {"orvane://evil/index.html", false},
      {"orvane://app.evil.example/index.html", false},
      {"orvane://user@app/index.html", false},
      {"orvane://app:8080/index.html", false},
      {"orvane:app/index.html", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"", false},
      {"not a uri at all", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_url(c.uri), c.ours) << c.uri;
  // The length of 15 keeps the NUL and the "x" after it. Read as a C string, the text would end
  // after 13 characters and look like an own page.
  EXPECT_FALSE(is_app_url(std::string("orvane://app/\0x", 15)));
}

TEST(JudgeNavigation, OnlyOwnPagesLoadAndOnlyClickedWebLinksLeave) {
  struct Case {
    const char* uri;
    bool link_click;
    Navigation expected;
  } cases[] = {
      {"orvane://app/index.html", false, Navigation::allow},
      {"orvane://app/index.html", true, Navigation::allow},
      {"https://example.com/a?b=c", true, Navigation::open_externally},
      {"http://example.com/", true, Navigation::open_externally},
      {"mailto:someone@example.com", true, Navigation::open_externally},
      {"HTTPS://example.com/", true, Navigation::open_externally},
      // Not followed by the user: a script, a form, a dropped file.
      {"https://example.com/", false, Navigation::refuse},
      {"mailto:someone@example.com", false, Navigation::refuse},
      // Schemes the opener does not take, clicked or not.
      {"tel:+15550100", true, Navigation::refuse},
      {"file:///etc/passwd", true, Navigation::refuse},
      {"javascript:alert(1)", true, Navigation::refuse},
      {"data:text/html,<p>x</p>", true, Navigation::refuse},
      {"about:blank", true, Navigation::refuse},
      {"orvane://other/index.html", true, Navigation::refuse},
      {"https:///no-host", true, Navigation::refuse},
      {"", true, Navigation::refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.link_click), c.expected)
        << c.uri << (c.link_click ? " (clicked)" : "");
  }
}

}  // namespace
}  // namespace orvane::shell
