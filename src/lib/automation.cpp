/*
 * Lets a JSON file replace chosen built-in settings, and refuses the file as a whole at the first
 * thing it does not recognise. Tables pair each accepted key with the string member it sets, and
 * one template walks a JSON object against its table. The settings travel by value through these
 * steps, so a failure hands back only an error and no half-changed record.
 */
#include "lib/automation.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "util/read_file.h"



namespace orvane::lib {
namespace {

// A JSON key and the member of Record it sets; the member pointer lets one apply() serve records
// of different types.
template <class Record>
using Field = std::pair<std::string_view, std::string Record::*>;

// A member without a row here cannot be overridden: its key is refused as unknown.
constexpr Field<net::ServiceAddresses> kServiceFields[] = {
    {"backend", &net::ServiceAddresses::backend},
    {"backend_alt", &net::ServiceAddresses::backend_alt},
    {"firebase_auth", &net::ServiceAddresses::firebase_auth},
    {"firebase_token", &net::ServiceAddresses::firebase_token},
    {"firebase_api_key", &net::ServiceAddresses::firebase_api_key},
    {"google_auth", &net::ServiceAddresses::google_auth},
    {"google_token", &net::ServiceAddresses::google_token},
    {"google_client_id", &net::ServiceAddresses::google_client_id},
    {"google_client_secret", &net::ServiceAddresses::google_client_secret},
    {"apple_auth", &net::ServiceAddresses::apple_auth},
    {"apple_callback", &net::ServiceAddresses::apple_callback},
    {"apple_service_id", &net::ServiceAddresses::apple_service_id},
    {"whisper_model_url", &net::ServiceAddresses::whisper_model_url},
    {"vad_model_url", &net::ServiceAddresses::vad_model_url},
};

constexpr Field<PageSettings> kPageFields[] = {
    {"analytics_key", &PageSettings::analytics_key},
    {"analytics_host", &PageSettings::analytics_host},
    {"download_page", &PageSettings::download_page},
    {"update_endpoint", &PageSettings::update_endpoint},
};

constexpr Field<UpdaterOverrides> kUpdaterFields[] = {
    {"pubkey", &UpdaterOverrides::pubkey},
};

// Changes the record as it goes, so keys handled before a failing one stay written; the caller
// then drops its copy. N is deduced from the table, so a new row needs no other change. An empty
// object changes nothing.
template <class Record, std::size_t N>
std::expected<void, std::string> apply(Record& record, const json::Value& object,
                                       const Field<Record> (&fields)[N], std::string_view group) {
  if (!object.is_object()) return std::unexpected(std::string(group) + " is not an object");
  for (const auto& [key, value] : object.items()) {
    const Field<Record>* field = nullptr;
    for (const auto& f : fields) {
      if (f.first == key) field = &f;
    }
    if (!field) return std::unexpected("unknown key " + std::string(group) + "." + key);
    // For {"page": {"download_page": 5}} the error reads "page.download_page is not a text".
    if (!value.is_string()) return std::unexpected(std::string(group) + "." + key + " is not a text");
    record.*(field->second) = value.template get<std::string>();
  }
  return {};
}

}  // namespace

std::expected<AutomationSettings, std::string> apply_automation_overrides(AutomationSettings base,
                                                                          const std::string& json_text) {
  const auto parsed = json::parse_value(json_text);
  if (!parsed || !parsed->is_object()) return std::unexpected("not a JSON object");
  const json::Value& doc = *parsed;
  for (const auto& [key, value] : doc.items()) {
    std::expected<void, std::string> done;
    if (key == "services") {
      done = apply(base.services, value, kServiceFields, "services");
    } else if (key == "page") {
      done = apply(base.page, value, kPageFields, "page");
    } else if (key == "updater") {
      done = apply(base.updater, value, kUpdaterFields, "updater");
    } else {
      return std::unexpected("unknown key " + key);
    }
    if (!done) return std::unexpected(done.error());
  }
  return base;
}

std::expected<AutomationSettings, std::string> automation_settings() {
  // updater.pubkey starts empty here, and run() keeps the build's key unless the file gives a
  // non-empty one.
  AutomationSettings base{net::built_in_service_addresses(), built_in_page_settings()};
  const char* path = std::getenv("ORVANE_AUTOMATION_CONFIG");
  // A variable set to the empty text counts as unset.
  if (!path || !*path) return base;
  const auto text = util::read_whole_file(path);
  if (!text) return std::unexpected("cannot read ORVANE_AUTOMATION_CONFIG");
  auto applied = apply_automation_overrides(std::move(base), *text);
  if (!applied) return std::unexpected("ORVANE_AUTOMATION_CONFIG: " + applied.error());
  return applied;
}

}  // namespace orvane::lib
