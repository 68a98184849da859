// The application's URI scheme: serves the embedded front end to the web views.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace orvane::shell {

// Finds the asset for a request path (as it appears in the address, still
// percent-encoded), or says why there is none.
using AssetLookup = std::function<std::expected<Asset, std::string>(std::string_view path)>;

// Registers the scheme on `context` (secure and CORS-enabled, so that the pages are a
// secure context and module scripts load) and answers its requests from `assets`, with
// `policy` as every response's Content-Security-Policy header. Only addresses of the
// application's host are served. `served`, when given, is told of every asset served,
// with the view that asked for it.
using ServedObserver = std::function<void(WebKitWebView* view, std::string_view path)>;
void register_app_scheme(WebKitWebContext* context, AssetLookup assets, std::string policy,
                         ServedObserver served = {});

}  // namespace orvane::shell
