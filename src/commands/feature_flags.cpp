#include "commands/feature_flags.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/http.h"
#include "records/small_results.h"
#include "state/app.h"
#include "sync/api_client.h"

namespace orvane::commands {
namespace {

// The flags once fetched. The lock is held for a read or a store, never across the fetch:
// two first calls may both fetch, and the later store stays.
struct FlagsCache {
  std::mutex mutex;
  std::optional<records::FeatureFlags> flags;
};

// byok_enabled from one unauthorised GET; false for any failure.
records::FeatureFlags fetch_flags(const net::Client& client, const std::string& url) {
  net::Request request;
  request.url = url;
  auto response = client.send(request);
  if (!response || response->status < 200 || response->status > 299) return {};
  auto flags = records::read_feature_flags_body(response->body);
  if (!flags) return {};
  return *flags;
}

}  // namespace

void register_feature_flag_commands(state::CommandRegistry& commands, host::EnvLookup env) {
  auto cache = std::make_shared<FlagsCache>();
  commands.add<"get_feature_flags">(
      [cache, env = std::move(env)](state::App& app) -> std::expected<ipc::JsonText, std::string> {
        {
          std::lock_guard lock(cache->mutex);
          if (cache->flags) return ipc::JsonText{records::write_feature_flags(*cache->flags)};
        }
        const std::string url = sync::api_base_url(env, app.addresses) + "/v1/feature-flags";
        const net::Client client(net::ClientOptions{.request_timeout = kFeatureFlagsTimeout});
        const records::FeatureFlags flags = fetch_flags(client, url);
        {
          std::lock_guard lock(cache->mutex);
          cache->flags = flags;
        }
        return ipc::JsonText{records::write_feature_flags(flags)};
      });
}

}  // namespace orvane::commands
