// Which addresses belong to the application, and what happens to a navigation.
//
// The pages are served from the application's own scheme, "orvane://app/". Only they
// may use the bridge; the web views refuse to navigate anywhere else, and a link to the
// web or to an e-mail address is handed to the user's browser instead.
#pragma once

#include <string>
#include <string_view>

namespace orvane::shell {

inline constexpr std::string_view kAppScheme = "orvane";
inline constexpr std::string_view kAppHost = "app";

// The address of an application page, for example "index.html?window=pill".
std::string app_page_url(std::string_view page);

// True when `uri` is an address of the application's scheme and host, without user
// information or port.
bool is_app_url(std::string_view uri);

// True when `uri` is an absolute http, https or mailto address that the system browser
// (or mail program) may be asked to open.
bool is_openable_url(std::string_view uri);

enum class Navigation {
  allow,            // one of the application's pages
  refuse,           // stays where it is
  open_externally,  // refused here and given to the system's handler
};

// The decision for a top-level navigation to `uri`. `link_click` is true when the user
// followed a link (as opposed to a script, a form, a drop or a typed address).
Navigation judge_navigation(std::string_view uri, bool link_click);

}  // namespace orvane::shell
