// Service addresses and page settings a test run hands in. Read only when the program
// runs with --automation (the end-to-end suite), from the JSON file named by
// ORVANE_AUTOMATION_CONFIG: {"services": {"backend": ..., ...}, "page": {...},
// "updater": {"pubkey": ...}}. Each key given replaces the built-in value; an unknown key
// or a value that is not a text is an error, so a test never runs against a service it
// did not mean.
#pragma once

#include <expected>
#include <string>

#include "lib/page_settings.h"
#include "net/service_addresses.h"

namespace orvane::lib {

// What a test run may set of the updater beyond its address (page.update_endpoint).
struct UpdaterOverrides {
  std::string pubkey;  // Base64 of the minisign public-key file of the test's own key
};

struct AutomationSettings {
  net::ServiceAddresses services;
  PageSettings page;
  UpdaterOverrides updater{};
};

// `base` with the overrides of `json_text` applied.
std::expected<AutomationSettings, std::string> apply_automation_overrides(AutomationSettings base,
                                                                          const std::string& json_text);

// The built-in values with the overrides of $ORVANE_AUTOMATION_CONFIG, when set; an
// error when that file cannot be read or applied (the run must not go on).
std::expected<AutomationSettings, std::string> automation_settings();

}  // namespace orvane::lib
