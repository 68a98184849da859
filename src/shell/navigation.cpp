#include "shell/navigation.h"

#include <glib.h>

#include <memory>

namespace orvane::shell {
namespace {

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

UriPtr parse(std::string_view uri) {
  // GUri needs a NUL-terminated text; an embedded NUL makes the address invalid.
  if (uri.find('\0') != std::string_view::npos) return nullptr;
  const std::string text(uri);
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

// The comparison ignores case and covers only the length of `scheme`; the NUL test after it keeps
// "https" from passing as "http".
bool scheme_is(GUri* u, std::string_view scheme) {
  const char* s = g_uri_get_scheme(u);
  return s != nullptr && g_ascii_strncasecmp(s, scheme.data(), scheme.size()) == 0 &&
         s[scheme.size()] == '\0';
}

}  // namespace

std::string app_page_url(std::string_view page) {
  std::string url;
  url.reserve(kAppScheme.size() + kAppHost.size() + 4 + page.size());
  url.append(kAppScheme).append("://").append(kAppHost).append("/");
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  url.append(page);
  return url;
}

bool is_app_url(std::string_view uri) {
  UriPtr u = parse(uri);
  if (!u || !scheme_is(u.get(), kAppScheme)) return false;
  const char* host = g_uri_get_host(u.get());
  return host != nullptr && std::string_view(host) == kAppHost &&
         g_uri_get_userinfo(u.get()) == nullptr && g_uri_get_port(u.get()) == -1;
}

bool is_openable_url(std::string_view uri) {
  UriPtr u = parse(uri);
  if (!u) return false;
  if (scheme_is(u.get(), "mailto")) return true;
  if (!scheme_is(u.get(), "http") && !scheme_is(u.get(), "https")) return false;
  const char* host = g_uri_get_host(u.get());
  return host != nullptr && *host != '\0';
}

Navigation judge_navigation(std::string_view uri, bool link_click) {
  if (is_app_url(uri)) return Navigation::allow;
  if (link_click && is_openable_url(uri)) return Navigation::open_externally;
  return Navigation::refuse;
}

}  // namespace orvane::shell
