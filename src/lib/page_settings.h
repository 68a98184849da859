// The build settings that the pages need (analytics, the download page, whether there is
// an updater). The same values go into every page (window.__ORVANE__.settings) and into
// the security policy the pages are served with, so the two always agree.
#pragma once

#include <string>

namespace orvane::lib {

struct PageSettings {
  std::string analytics_key;   // the analytics project key; empty: no usage events
  std::string analytics_host;  // the analytics ingestion origin
  std::string download_page;   // where a user downloads the program by hand
  std::string update_endpoint; // the update manifest address; empty: no updater
};

// The values this build was made with.
PageSettings built_in_page_settings();

// {"analyticsKey":...,"analyticsHost":...,"downloadPage":...,"updateEndpoint":...}
std::string page_settings_json(const PageSettings& settings);

// `text` when it is a plain origin (http or https, a host of letters, digits, dots and
// hyphens, an optional port, no path), else empty. Only such a text goes into a policy.
std::string plain_origin(const std::string& text);

// The policy of every page: scripts, styles and fonts from the app's own scheme only;
// images also from https (the user's picture); connections only to the analytics origin
// while analytics is on; no frames, plugins or form targets.
std::string content_security_policy(const PageSettings& settings);

}  // namespace orvane::lib
