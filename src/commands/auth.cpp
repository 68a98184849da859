#include "commands/auth.h"

#include <functional>
#include <system_error>
#include <variant>

#include "auth/apple_oauth.h"
#include "auth/google_oauth.h"
#include "commands/bootstrap.h"
#include "db/account_owner.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "keychain/key_move.h"
#include "keychain/keychain.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "summary/auto.h"
#include "transcribe/meeting_transcription.h"
#include "util/log.h"

namespace orvane::commands {
namespace {

using records::SessionUser;

using StartTicket = state::SharedMeetingState::StartTicket;

// The start flag, held while the local data is wiped so that no recording starts, or the
// text that refuses the wipe: it would pull the rows and files from under a recording (or
// one that is starting) or a transcription.
std::expected<StartTicket, std::string> hold_idle(state::App& app, std::string_view while_recording,
                                                  std::string_view while_transcribing) {
  auto no_start = app.meeting_state.begin_start();
  if (!no_start) return std::unexpected(std::string(while_recording));
  {
    auto state = app.meeting_state.lock();
    if (!state) return std::unexpected(state.error());
    if (!std::holds_alternative<state::Idle>(**state)) return std::unexpected(std::string(while_recording));
  }
  if (transcribe::any_meeting_run_held()) return std::unexpected(std::string(while_transcribing));
  return *std::move(no_start);
}

void remove_logged(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::filesystem::remove_all(path, ec);
    if (ec) util::log_line("[auth_cmd] " + std::string(what) + " wipe failed: " + ec.message());
  }
}

// Asked inside the wipe's transaction, before anything is deleted: a text refuses it.
using WipeCheck = std::function<std::optional<std::string>(db::Connection&)>;

// Empties the account's tables in one transaction (a table that cannot be emptied is
// logged and skipped), gives the space back, and removes the recordings and what is left
// of the locally kept provider keys and provider choice. The session file is the
// caller's.
std::expected<void, std::string> wipe_account_data(state::App& app, const WipeCheck& check) {
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  if (!pool) return std::unexpected("database is not open");
  {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error().message);
    auto tx = db::Transaction::begin(**lease);
    if (!tx) return std::unexpected(tx.error().message);
    if (auto refused = check(**lease)) return std::unexpected(*std::move(refused));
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
    remove_logged(*folder / "recordings", "recordings");
    remove_logged(*folder / keychain::kProviderFileName, "provider choice");
  }
  // The key file lives beside the session file.
  if (app.session_file.folder) {
    if (auto folder = app.session_file.folder()) remove_logged(*folder / keychain::kKeysFileName, "provider keys");
  }
  // What the automatic summaries kept of the account's meetings goes with them.
  summary::forget_auto_failures();
  return {};
}

// The refusal of a sign-in that would discard another account's unsynced changes.
std::string unsynced_refusal(std::int64_t changes, const std::optional<records::StoredSession>& previous) {
  std::string who = "the account signed in before";
  if (previous) {
    auto claims = records::decode_id_token_claims(previous->id_token);
    if (claims && claims->email && !claims->email->empty()) who = *claims->email;
  }
  const bool one = changes == 1;
  return std::to_string(changes) + (one ? " change of " : " changes of ") + who + (one ? " has" : " have") +
         " not synced yet and signing in as another account would discard " + (one ? "it" : "them") +
         ". Sign in as " + who + " again to sync " + (one ? "it" : "them") + ", or sign in as " + who +
         " and sign out to discard " + (one ? "it." : "them.");
}

// Before a sign-in stores its session: the local data must be the new user's. It belongs
// to the owner recorded in the database or, in a database that has none yet, to the user
// of the session stored before. Data of another user is wiped as sign-out wipes it, unless
// that user's changes still wait to sync (then the sign-in is refused and nothing
// changes); data of no known user is kept.
std::expected<void, std::string> take_over_local_data(state::App& app, const std::string& user_id) {
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  if (!pool) return {};
  std::optional<std::string> owner;
  {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error().message);
    auto read = db::read_account_owner(**lease);
    if (!read) return std::unexpected(read.error().message);
    owner = *std::move(read);
  }
  if (owner == user_id) return {};
  std::optional<records::StoredSession> previous;
  if (auto stored = auth::load_session_file(app.session_file); stored && *stored) previous = **stored;
  if (!owner && previous) owner = previous->user_id;
  if (!owner || *owner == user_id) return {};

  auto no_start = hold_idle(app, kSwitchWhileRecording, kSwitchWhileTranscribing);
  if (!no_start) return std::unexpected(no_start.error());
  return wipe_account_data(app, [&](db::Connection& conn) -> std::optional<std::string> {
    // Under the write lock: no change can be queued between the count and the wipe.
    auto pending =
        db::query_one(conn, "SELECT COUNT(*) FROM sync_queue", [](db::Statement& st) { return st.int64(0); });
    if (!pending) return pending.error().message;
    if (*pending > 0) return unsynced_refusal(*pending, previous);
    util::log_line("[auth_cmd] another account signs in \u2014 wiping local data");
    // As at sign-out: a pull, a refresh or a drain pass of the old account stores and
    // sends nothing more.
    auth::raise_account_generation(app.session_file);
    return std::nullopt;
  });
}

// Makes the local data the new user's, stores the session, records the owner, runs the
// bootstrap and the key move, answers the user: the end of every sign-in.
std::expected<SessionUser, std::string> finish_sign_in(state::App& app, records::AuthSession session) {
  if (auto taken = take_over_local_data(app, session.user_id); !taken) return std::unexpected(taken.error());
  if (auto stored = auth::store_session(app.session_file, session); !stored) {
    return std::unexpected("keychain save failed: " + stored.error());
  }
  if (const std::shared_ptr<db::Pool> pool = app.pool.load()) {
    auto lease = pool->acquire();
    auto recorded =
        lease ? db::record_account_owner(**lease, session.user_id) : db::Result<>(std::unexpected(lease.error()));
    if (!recorded) util::log_line("[auth_cmd] account owner not recorded: " + recorded.error().message);
  }
  if (app.hooks.signed_in) app.hooks.signed_in(app);
  commands::bootstrap_after_sign_in(app, app.pool.load());
  keychain::start_key_move(app);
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
  if (records::session_expired(session.id_token, clock)) {
    return StoredSessionUser{.user = std::nullopt, .expired = true};
  }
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
  auto no_start = hold_idle(app, kSignOutWhileRecording, kSignOutWhileTranscribing);
  if (!no_start) return std::unexpected(no_start.error());

  // Before the wipe: a pull or hydration still running sees it inside its next write and
  // stores nothing more of this account.
  // A token refresh in flight no longer stores its answer either.
  auth::raise_account_generation(app.session_file);
  if (auto wiped = wipe_account_data(app, [](db::Connection&) { return std::nullopt; }); !wiped) {
    return std::unexpected(wiped.error());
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
