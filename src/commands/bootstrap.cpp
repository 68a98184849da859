#include "commands/bootstrap.h"

#include "auth/firebase.h"
#include "db/pool.h"
#include "db/pull_progress.h"
#include "db/sqlite.h"
#include "state/app.h"
#include "sync/api_client.h"
#include "util/log.h"

namespace orvane::commands {
namespace {

std::optional<net::ApiError> call_bootstrap(state::App& app) {
  const auth::AuthEnv env{app.session_file, app.addresses, app.clock};
  auto answer = sync::send_authorized(env, "POST", "/auth/bootstrap");
  if (!answer) return answer.error();
  if (answer->status >= 200 && answer->status <= 299) return std::nullopt;
  return sync::error_of(*std::move(answer));
}

std::optional<std::int64_t> count_meetings(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::nullopt;
  auto count = db::query_one(**lease, "SELECT COUNT(*) FROM meetings",
                             [](db::Statement& st) { return st.int64(0); });
  if (!count) return std::nullopt;
  return *count;
}

// A pull that began and has not finished; a failed read counts as none.
bool pull_unfinished(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return false;
  auto progress = db::read_pull_progress(**lease);
  return progress && *progress && !(*progress)->finished;
}

// The pull waits on the backend page after page: a thread of its own, not a task's.
void spawn_pull(state::App& app, const std::shared_ptr<db::Pool>& pool) {
  app.runtime.spawn_loop([&app, pool] { pull_from_backend(app, pool); });
}

constexpr std::string_view kResumingLine = "[auth_cmd] unfinished pull \u2014 resuming pull_from_backend";

}  // namespace

void bootstrap_after_sign_in(state::App& app, const std::shared_ptr<db::Pool>& pool) {
  if (auto error = call_bootstrap(app)) {
    util::log_line("[auth_cmd] bootstrap failed (non-fatal): " + error->display());
  }
  // The pull belongs to the sync subsystem; a build without it has nothing to start.
  if (!app.hooks.fresh_device_pull) return;
  if (pool && pull_unfinished(*pool)) {
    util::log_line(kResumingLine);
    return spawn_pull(app, pool);
  }
  const auto count = pool ? count_meetings(*pool) : std::nullopt;
  if (count && *count > 0) return;
  util::log_line("[auth_cmd] local DB empty \u2014 starting pull_from_backend");
  spawn_pull(app, pool);
}

void resume_pull_at_start(state::App& app, const std::shared_ptr<db::Pool>& pool) {
  if (!app.hooks.fresh_device_pull || !pool || !pull_unfinished(*pool)) return;
  util::log_line(kResumingLine);
  spawn_pull(app, pool);
}

void pull_from_backend(state::App& app, std::shared_ptr<db::Pool> pool) {
  auto written = app.hooks.fresh_device_pull(app, std::move(pool));
  if (written) {
    util::log_line("[auth_cmd] pull_from_backend complete: " + std::to_string(*written) + " meetings");
  } else {
    util::log_line("[auth_cmd] pull_from_backend failed: " + written.error());
  }
}

}  // namespace orvane::commands
