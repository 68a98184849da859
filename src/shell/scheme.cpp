/*
 * Serves the application's scheme from memory. register_app_scheme hands WebKit a heap-allocated
 * SchemeState, which on_request reads for each request. A request passes the address check, the
 * asset lookup and the optional observer before its response is built; a failed check or lookup
 * ends it in fail instead.
 */
#include "shell/scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <utility>

#include "shell/navigation.h"
#include "util/startup_trace.h"

namespace orvane::shell {
namespace {

struct SchemeState {
  AssetLookup assets;
  std::string policy;
  ServedObserver served;
};

// The engine does not take over the GError, so it is freed here once the request is finished.
void fail(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_url(uri)) {
    fail(request, "not an application address");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Every file the pages load comes through here: the line is built only when traced.
  if (util::startup_tracing()) util::startup_mark(std::string("request ") + (path != nullptr ? path : ""));
  std::expected<Asset, std::string> asset = state->assets(path != nullptr ? path : "");
  if (!asset) {
    fail(request, asset.error());
    return;
  }

  // Placed after the lookup, so the observer hears only of paths that had an asset.
  if (state->served) state->served(webkit_uri_scheme_request_get_web_view(request), path != nullptr ? path : "");

  // The bytes move into a heap string that the GBytes then owns, which avoids copying the asset.
  // Its free function deletes the string when the last reference goes; that can be after this
  // function returns, since the engine reads the stream on its own schedule.
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the response's own, type included; with nosniff the engine
  // then refuses a style sheet that names no type, so the type goes in here too.
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", state->policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the stream keep their own references to what they still need, so the local
  // ones are dropped here. The headers are not among them: the response owns those.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, AssetLookup assets, std::string policy,
                         ServedObserver served) {
  const std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The state has to live as long as the scheme can be requested, so the context owns it and
  // deletes it through the callback below.
  auto* state = new SchemeState{std::move(assets), std::move(policy), std::move(served)};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, state,
      [](gpointer p) { delete static_cast<SchemeState*>(p); });
}

}  // namespace orvane::shell
