#include "commands/auth.h"

#include <system_error>
#include <variant>

#include "auth/apple_oauth.h"
#include "auth/google_oauth.h"
#include "commands/bootstrap.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "transcribe/meeting_transcription.h"
#include "util/log.h"

namespace orvane::commands {
namespace {

using records::SessionUser;

// Store the session, run the bootstrap, answer the user: the end of every sign-in.
std::expected<SessionUser, std::string> finish_sign_in(state::App& app, records::AuthSession session) {
  if (auto stored = auth::store_session(app.session_file, session); !stored) {
    return std::unexpected("keychain save failed: " + stored.error());
  }
  if (app.hooks.signed_in) app.hooks.signed_in(app);
  commands::bootstrap_after_sign_in(app, app.pool.load());
  return records::session_user(std::move(session));
}

// The page's cancel reaches a sign-in whose caller named no other place.
auth::OAuthOptions cancellable(state::App& app, auth::OAuthOptions options) {
  if (!options.waits) options.waits = &app.browser_waits;
  return options;
}

auth::OpenBrowser browser_of(state::App& app) {
  return [&app](const std::string& url) -> std::expected<void, std::string> { return app.shell.open_url(url); };
}

// SessionUser as the front end reads it: all five keys, absent values as null.
std::expected<ipc::JsonText, std::string> json_of(std::expected<SessionUser, std::string> user) {
  if (!user) return std::unexpected(user.error());
  return ipc::JsonText{records::write_session_user(*user)};
}

}  // namespace

auth::AuthEnv auth_env(state::App& app) { return auth::AuthEnv{app.session_file, app.addresses, app.clock}; }

std::expected<SessionUser, std::string> sign_in_with_password(state::App& app, const std::string& email,
                                                              const std::string& password) {
  util::log_line("[auth_cmd] sign_in_with_password");
  auto session = auth::firebase_sign_in_with_password(auth_env(app), email, password);
  if (!session) return std::unexpected(session.error().text());
  return finish_sign_in(app, *std::move(session));
}

std::expected<SessionUser, std::string> sign_up_with_password(state::App& app, const std::string& email,
                                                              const std::string& password) {
  util::log_line("[auth_cmd] sign_up_with_password");
  auto session = auth::firebase_sign_up(auth_env(app), email, password);
  if (!session) return std::unexpected(session.error().text());
  return finish_sign_in(app, *std::move(session));
}

std::expected<SessionUser, std::string> sign_in_with_google(state::App& app, const auth::OAuthOptions& options) {
  util::log_line("[auth_cmd] sign_in_with_google invoked");
  auto session = auth::google_sign_in(auth_env(app), browser_of(app), cancellable(app, options));
  if (!session) return std::unexpected(session.error().text());
  return finish_sign_in(app, *std::move(session));
}

std::expected<SessionUser, std::string> sign_in_with_apple(state::App& app, const auth::OAuthOptions& options) {
  util::log_line("[auth_cmd] sign_in_with_apple invoked");
  auto session = auth::apple_sign_in(auth_env(app), browser_of(app), cancellable(app, options));
  if (!session) return std::unexpected(session.error().text());
  return finish_sign_in(app, *std::move(session));
}

std::expected<StoredSessionUser, std::string> stored_session_user(const auth::SessionFile& file,
                                                                  const runtime::Clock& clock) {
  auto stored = auth::load_session_file(file);
  if (!stored) return std::unexpected("keychain load failed: " + stored.error());
  if (!*stored) return StoredSessionUser{};
  const records::StoredSession& session = **stored;
  if (records::session_expired(session.id_token, clock)) return StoredSessionUser{.user = std::nullopt, .expired = true};
  // No request: the stored file keeps no expiry time, so the front end gets 0.
  SessionUser user{.user_id = session.user_id};
  if (auto claims = records::decode_id_token_claims(session.id_token)) {
    user.email = std::move(claims->email);
    user.name = std::move(claims->name);
    user.picture_url = std::move(claims->picture);
  }
  return StoredSessionUser{.user = std::move(user), .expired = false};
}

std::expected<std::optional<SessionUser>, std::string> get_session(state::App& app) {
  auto stored = stored_session_user(app.session_file, app.clock);
  if (!stored) return std::unexpected(stored.error());
  if (stored->expired) {
    util::log_line("[auth_cmd] get_session: token expired, refreshing");
    auto refreshed = auth::refresh_tokens(auth_env(app));
    if (!refreshed) return std::unexpected(refreshed.error().text());
    return std::optional(records::session_user(*std::move(refreshed)));
  }
  return std::move(stored->user);
}

std::expected<SessionUser, std::string> refresh_session(state::App& app) {
  util::log_line("[auth_cmd] refresh_session invoked");
  auto refreshed = auth::refresh_tokens(auth_env(app));
  if (!refreshed) return std::unexpected(refreshed.error().text());
  return records::session_user(*std::move(refreshed));
}

std::expected<void, std::string> sign_out(state::App& app) {
  util::log_line("[auth_cmd] sign_out invoked \u2014 wiping local data");
  // The wipe would pull the rows and files from under a recording or a transcription.
  // The start flag, held for the whole sign-out, keeps a new recording from starting.
  auto no_start = app.meeting_state.begin_start();
  if (!no_start) return std::unexpected(std::string(kSignOutWhileRecording));
  {
    auto state = app.meeting_state.lock();
    if (!state) return std::unexpected(state.error());
    if (!std::holds_alternative<state::Idle>(**state)) return std::unexpected(std::string(kSignOutWhileRecording));
  }
  if (transcribe::any_meeting_run_held()) return std::unexpected(std::string(kSignOutWhileTranscribing));

  // Before the wipe: a pull or hydration still running sees it inside its next write and
  // stores nothing more of this account.
  // A token refresh in flight no longer stores its answer either.
  auth::raise_account_generation(app.session_file);
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  if (!pool) return std::unexpected("database is not open");
  {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error().message);
    auto tx = db::Transaction::begin(**lease);
    if (!tx) return std::unexpected(tx.error().message);
    for (std::string_view table : kAccountTables) {
      if (auto done = (*lease)->exec("DELETE FROM " + std::string(table)); !done) {
        util::log_line("[auth_cmd] wipe " + std::string(table) + " skipped: " + done.error().message);
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().message);
    util::log_line("[auth_cmd] local SQLite wiped (all per-account tables)");
    // Give the freed pages back; a failure here changes nothing the user sees.
    (void)(*lease)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)(*lease)->exec("VACUUM");
  }

  if (auto folder = app.app_data_dir()) {
    const std::filesystem::path recordings = *folder / "recordings";
    std::error_code ec;
    if (std::filesystem::exists(recordings, ec)) {
      std::filesystem::remove_all(recordings, ec);
      if (ec) util::log_line("[auth_cmd] recordings wipe failed: " + ec.message());
    }
  }

  if (auto deleted = auth::delete_session_file(app.session_file); !deleted) {
    return std::unexpected("keychain clear failed: " + deleted.error());
  }
  util::log_line("[tokens] session cleared (unsigned release file)");
  util::log_line("[auth_cmd] session cleared");
  return {};
}

void register_auth_commands(state::CommandRegistry& commands) {
  commands.add<"sign_in_with_password">([](state::App& app, std::string email, std::string password) {
    return json_of(sign_in_with_password(app, email, password));
  });
  commands.add<"sign_up_with_password">([](state::App& app, std::string email, std::string password) {
    return json_of(sign_up_with_password(app, email, password));
  });
  commands.add<"sign_in_with_google">([](state::App& app) {
    return json_of(sign_in_with_google(app));
  });
  commands.add<"sign_in_with_apple">([](state::App& app) {
    return json_of(sign_in_with_apple(app));
  });
  commands.add<"cancel_sign_in">([](state::App& app) -> std::expected<void, std::string> {
    util::log_line("[auth_cmd] cancel_sign_in invoked");
    app.browser_waits.cancel_all();
    return {};
  });
  commands.add<"get_session">([](state::App& app) -> std::expected<ipc::JsonText, std::string> {
    auto user = get_session(app);
    if (!user) return std::unexpected(user.error());
    return ipc::JsonText{*user ? records::write_session_user(**user) : std::string("null")};
  });
  commands.add<"refresh_session">([](state::App& app) {
    return json_of(refresh_session(app));
  });
  commands.add<"sign_out">([](state::App& app) { return sign_out(app); });
}

}  // namespace orvane::commands
