/*
 * Turns the build's settings into the two forms the pages receive: a JSON object, and a security
 * policy whose connect-src depends on the analytics settings.
 */
#include "lib/page_settings.h"

#include <regex>

#include <nlohmann/json.hpp>

namespace orvane::lib {

PageSettings built_in_page_settings() {
  return PageSettings{
      .analytics_key = ORVANE_ANALYTICS_KEY,
      .analytics_host = ORVANE_ANALYTICS_HOST,
      .download_page = ORVANE_DOWNLOAD_PAGE,
      .update_endpoint = ORVANE_UPDATER_ENDPOINT,
  };
}

std::string page_settings_json(const PageSettings& s) {
  nlohmann::ordered_json j;
  j["analyticsKey"] = s.analytics_key;
  j["analyticsHost"] = s.analytics_host;
  j["downloadPage"] = s.download_page;
  j["updateEndpoint"] = s.update_endpoint;
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string plain_origin(const std::string& text) {
  // A space or semicolon could add sources or directives to the policy, so neither matches. A port
  // such as :8443 passes; a trailing slash does not.
  static const std::regex origin(R"(^https?://[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?(?::[0-9]{1,5})?$)");
  return std::regex_match(text, origin) ? text : std::string();
}

std::string content_security_policy(const PageSettings& s) {
  // Also kept when a key is set but its host is not a plain origin.
  std::string connect = "'none'";
  if (!s.analytics_key.empty()) {
    if (std::string o = plain_origin(s.analytics_host); !o.empty()) connect = o;
  }
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
         "font-src 'self'; connect-src " + connect +
         "; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace orvane::lib
