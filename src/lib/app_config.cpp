#include "lib/app_config.h"


#include "host/app_dirs.h"
#include "util/version.h"

// The build supplies the updater's manifest address and public key (cmake options
// ORVANE_UPDATER_ENDPOINT and ORVANE_UPDATER_PUBKEY); without them there is no updater.
#ifndef ORVANE_UPDATER_ENDPOINT
#define ORVANE_UPDATER_ENDPOINT ""
#endif
#ifndef ORVANE_UPDATER_PUBKEY
#define ORVANE_UPDATER_PUBKEY ""
#endif

namespace orvane::lib {
namespace {

constexpr std::string_view kVersion = ORVANE_VERSION;

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Orvane";
  w.width = 1100;
  w.height = 740;
  w.min_width = 760;
  w.min_height = 540;
  w.maximized = true;
  return w;
}

}  // namespace

AppConfig app_config() {
  AppConfig c;
  c.product_name = "Orvane";
  c.version = std::string(kVersion);
  // The build's version is a constant that parses.
  c.semantic_version = util::parse_version(kVersion).value_or(util::Version{});
  c.identifier = std::string(host::kAppIdentifier);
  c.windows.push_back(main_window());
  if (std::string_view endpoint = ORVANE_UPDATER_ENDPOINT; !endpoint.empty()) {
    c.updater.endpoints.emplace_back(endpoint);
  }
  c.updater.pubkey = ORVANE_UPDATER_PUBKEY;
  return c;
}

}  // namespace orvane::lib
