#include "lib/single_instance.h"

#include <utility>

#include "host/app_dirs.h"
#include "lib/aux_windows.h"
#include "state/app.h"
#include "util/log.h"

namespace orvane::lib {

InstanceClaim claim_data_folder(const std::expected<std::filesystem::path, std::string>& dir) {
  InstanceClaim claim;
  if (!dir || !host::create_private_dirs(*dir)) return claim;
  auto lock = platform::InstanceLock::try_acquire(*dir);
  if (!lock) {
    util::log_line("[orvane] cannot lock the data folder " + dir->string() + ": " + lock.error());
    return claim;
  }
  if (!*lock) {
    claim.handed_over = true;
    util::log_line("[orvane] already running; bringing its window forward");
    if (auto sent = platform::send_show_request(*dir); !sent) {
      util::log_line("[orvane] the running copy could not be asked to show its window: " + sent.error());
    }
    return claim;
  }
  claim.lock = std::move(*lock);
  auto listener = platform::ShowRequestListener::listen(*dir);
  if (listener) {
    claim.listener = *std::move(listener);
  } else {
    util::log_line("[orvane] a later start cannot bring this window forward: " + listener.error());
  }
  return claim;
}

void serve_later_starts(InstanceClaim& claim, state::App& app) {
  if (!claim.listener) return;
  claim.listener->start([&app] {
    app.shell.post_to_main([&app] {
      if (auto shown = open_main_window(app); !shown) {
        util::log_line("[orvane] cannot bring the window forward: " + shown.error());
      }
    });
  });
}

}  // namespace orvane::lib
