#include "commands/auth.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <system_error>
#include <variant>

#include "auth/apple_oauth.h"
#include "auth/google_oauth.h"
#include "commands/bootstrap.h"
#include "db/account_owner.h"
#include "db/local_work.h"
#include "db/pool.h"
#include "db/search_index.h"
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
// one that is starting) or a transcription, or another sign-in or sign-out holds the flag
// for its own wipe.
std::expected<StartTicket, std::string> hold_idle(state::App& app, std::string_view while_recording,
                                                  std::string_view while_transcribing,
                                                  std::string_view while_account_busy) {
  using Holder = state::SharedMeetingState::StartHolder;
  auto no_start = app.meeting_state.claim_start(Holder::account);
  if (!no_start) {
    return std::unexpected(std::string(no_start.error() == Holder::account ? while_account_busy : while_recording));
  }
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

// The answer of a wipe that stopped at `step`: the transaction is undone, so the data is
// as it was.
std::string wipe_failed(std::string_view step, const db::Error& error) {
  return "The local data could not be cleared (" + std::string(step) + ": " + error.message +
         "). Nothing was deleted.";
}

// The number of schema entries named `table`: 0 when it does not exist.
db::Result<std::int64_t> schema_entries(db::Connection& conn, std::string_view table) {
  return db::query_one(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = ?",
                       [](db::Statement& st) { return st.int64(0); }, table);
}

// One statement of the wipe on `table`, inside its transaction. A table that does not
// exist holds nothing to wipe and is skipped; any other failure is the wipe's.
std::expected<void, std::string> wipe_step(db::Connection& conn, std::string_view table, std::string_view sql) {
  auto done = conn.exec(sql);
  if (done) return {};
  auto exists = schema_entries(conn, table);
  if (conn.in_transaction() && exists && *exists == 0) {
    util::log_line("[auth_cmd] wipe " + std::string(table) + " skipped: " + done.error().message);
    return {};
  }
  util::log_line("[auth_cmd] wipe " + std::string(table) + " failed, nothing deleted: " + done.error().message);
  return std::unexpected(wipe_failed(table, done.error()));
}

// Empties the account's tables and its full-text index in one transaction: the first
// statement that fails undoes all of it and ends the wipe with its text. Then gives the
// space back, so that no page of the account is left in the database file or its WAL,
// and removes the recordings and what is left of the locally kept provider keys and
// provider choice. The session file is the caller's.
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
      if (auto done = wipe_step(**lease, table, "DELETE FROM " + std::string(table)); !done) return done;
    }
    // FTS5 keeps the words of deleted rows in its segments, delete markers included,
    // until the index is merged; rebuilt from its content, now empty, it holds none.
    if (auto done = wipe_step(**lease, "meetings_fts", db::kSearchIndexRebuildSql); !done) return done;
    // A pull, a refresh or a drain pass of the account stores and sends nothing more: each
    // checks the generation inside its own write, which waits for this transaction. Raised
    // only once every delete has gone through, so that a wipe that fails leaves the
    // account's work under way running with its data.
    auth::raise_account_generation(app.session_file);
    if (auto committed = tx->commit(); !committed) return std::unexpected(wipe_failed("commit", committed.error()));
    util::log_line("[auth_cmd] local SQLite wiped (all per-account tables)");
    // VACUUM writes the compacted database through the WAL; the checkpoint after it
    // copies that into the file and empties the WAL, so neither keeps a freed page. The
    // one before makes room for it. A failure here changes nothing the user sees.
    (void)(*lease)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)(*lease)->exec("VACUUM");
    (void)(*lease)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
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

// "1 change" or "2 recordings".
std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The user of the session stored before, by e-mail where its token names one.
std::string account_before(const std::optional<records::StoredSession>& previous) {
  if (previous) {
    auto claims = records::decode_id_token_claims(previous->id_token);
    if (claims && claims->email && !claims->email->empty()) return *claims->email;
  }
  return "the account signed in before";
}

// The changes the backend refused for good never sync: whichever way the user goes on,
// they are lost.
std::string refused_lost(const db::RefusedChanges& refused, const std::string& who) {
  if (refused.count == 0) return {};
  const bool one = refused.count == 1;
  return " " + counted(refused.count, "change", "changes") + " of " + who + (one ? " was" : " were") +
         " not accepted by the backend (" + refused.reason.value_or("") + ") and will be lost either way.";
}

// What of `whose` ("of ana@example.com") has not got to the backend yet: its unsynced
// changes and its recordings not transcribed yet, as one clause.
std::string waiting_work(const db::LocalWork& work, const std::string& whose) {
  std::string what;
  if (work.changes > 0) {
    what = counted(work.changes, "change", "changes") + whose + (work.changes == 1 ? " has" : " have") +
           " not synced yet";
  }
  if (work.recordings > 0) {
    const bool alone = what.empty();
    what += (alone ? "" : " and ") + counted(work.recordings, "recording", "recordings") + (alone ? whose : "") +
            (work.recordings == 1 ? " waits for its transcript" : " wait for their transcript");
  }
  return what;
}

// How the refusals name what was asked for: a sign-in, or a sign-up (a new account).
enum class Entry { sign_in, sign_up };
struct EntryWords {
  std::string_view as_another;  // "signing in as another account"
  std::string_view doing;       // "Signing in"
  std::string_view noun;        // "sign-in"
  std::string_view again;       // "Sign in again"
};
EntryWords words_of(Entry entry) {
  if (entry == Entry::sign_up) return {"signing up for a new account", "Signing up", "sign-up", "Sign up again"};
  return {"signing in as another account", "Signing in", "sign-in", "Sign in again"};
}

// The refusal of a sign-in that would discard what another account has not got to the
// backend yet: its unsynced changes and its recordings not transcribed yet; and what it
// never will.
std::string unsynced_refusal(const db::LocalWork& work, const db::RefusedChanges& refused,
                             const std::optional<records::StoredSession>& previous, Entry entry) {
  const std::string who = account_before(previous);
  const std::string_view to = work.recordings == 0 ? "sync" : work.changes == 0 ? "keep" : "sync and keep";
  const std::string_view it = work.changes + work.recordings == 1 ? "it" : "them";
  return waiting_work(work, " of " + who) + " and " + std::string(words_of(entry).as_another) + " would discard " +
         std::string(it) + ". Sign in as " + who + " again to " + std::string(to) + " " + std::string(it) +
         ", or sign in as " + who + " and sign out to discard " + std::string(it) + "." + refused_lost(refused, who);
}

// The provider keys and choice an earlier version kept on this computer, which a wipe
// deletes with the data (handed to another account they would leak), as a sentence.
std::string kept_settings_clause(const keychain::KeptProviderSettings& kept, std::string_view it) {
  if (kept.empty()) return {};
  std::string what;
  for (const std::string& key : kept.keys) what += (what.empty() ? "" : " and ") + key;
  if (!what.empty()) what = (kept.keys.size() == 1 ? "the provider key for " : "the provider keys for ") + what;
  if (kept.choice) what += (what.empty() ? "" : " and ") + std::string("the provider choice (") + *kept.choice + ")";
  what[0] = 'T';
  return " " + what + " that an earlier version kept on this computer would go with " + std::string(it) +
         ": they are never handed to another account.";
}

// The refusal of a sign-in over data whose account is not known (an older version lost
// its session without recording an owner) that has not reached the backend: the sign-in
// wipes that data as another account's, so it tells once what would be lost.
std::string unknown_owner_refusal(const db::LocalWork& work, const keychain::KeptProviderSettings& kept,
                                  Entry entry) {
  const bool one = work.changes + work.recordings == 1;
  const EntryWords words = words_of(entry);
  return waiting_work(work, " made on this computer under an account that is no longer known") + ". " +
         std::string(words.doing) + " would discard " + (one ? "it" : "them") + " with that account's data, so the " +
         std::string(words.noun) + " was stopped and " + (one ? "it is" : "they are") + " kept." +
         kept_settings_clause(kept, one ? "it" : "them") + " " + std::string(words.again) + " to discard " +
         (one ? "it" : "them") + " and go on.";
}

// The refusal of a sign-in over what an account that Firebase disabled or deleted has not
// got to the backend: it never will, so the refusal names it as lost, once.
std::string gone_owner_refusal(const db::LocalWork& work, const keychain::KeptProviderSettings& kept,
                               const std::optional<records::StoredSession>& previous, Entry entry) {
  const bool one = work.changes + work.recordings == 1;
  const EntryWords words = words_of(entry);
  std::string as_another(words.as_another);
  as_another[0] = 'S';
  return waiting_work(work, " of " + account_before(previous)) +
         ", and can no longer reach that account: it has been disabled or deleted, so " +
         (one ? "it is" : "they are") + " lost. " + as_another + " discards " + (one ? "it" : "them") +
         " with that account's data; the " + std::string(words.noun) + " was stopped once to say so." +
         kept_settings_clause(kept, one ? "it" : "them") + " " + std::string(words.again) + " to go on.";
}

// The tables that hold an account's own rows; the others hang off them or keep count.
constexpr std::string_view kAccountDataTables[] = {"meetings", "folders", "note_templates", "sync_queue",
                                                   "transcription_jobs"};

// Whether any of them holds a row; a table that does not exist holds none.
std::expected<bool, std::string> holds_account_data(db::Connection& conn) {
  for (std::string_view table : kAccountDataTables) {
    auto exists = schema_entries(conn, table);
    if (!exists) return std::unexpected(exists.error().message);
    if (*exists == 0) continue;
    auto any = db::query_one(conn, "SELECT EXISTS (SELECT 1 FROM " + std::string(table) + ")",
                             [](db::Statement& st) { return st.int64(0); });
    if (!any) return std::unexpected(any.error().message);
    if (*any != 0) return true;
  }
  return false;
}

// Whose the local data is when someone signs in: the owner recorded in the database or,
// in a database that has none yet, the user of the session stored before; none known.
struct DataOfAnother {
  std::optional<std::string> owner;
  std::optional<records::StoredSession> previous;
};

// The data as another user's than `user_id` (none: a new account, nobody's user yet), or
// none when it is that user's or holds nothing of anyone's.
std::expected<std::optional<DataOfAnother>, std::string> data_of_another(state::App& app, db::Pool& pool,
                                                                         const std::optional<std::string>& user_id) {
  DataOfAnother data;
  {
    auto lease = pool.acquire();
    if (!lease) return std::unexpected(lease.error().message);
    auto read = db::read_account_owner(**lease);
    if (!read) return std::unexpected(read.error().message);
    data.owner = *std::move(read);
  }
  if (data.owner && data.owner == user_id) return std::nullopt;
  if (auto stored = auth::load_session_file(app.session_file); stored && *stored) data.previous = **stored;
  // A session the service ended is still the one before, for the texts that name it.
  if (!data.previous) data.previous = auth::ended_session(app.session_file);
  if (!data.owner && data.previous) data.owner = data.previous->user_id;
  if (!data.owner) {
    // A database that holds nothing of anyone's is the new user's as it is.
    auto lease = pool.acquire();
    if (!lease) return std::unexpected(lease.error().message);
    auto held = holds_account_data(**lease);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::nullopt;
  }
  if (data.owner && data.owner == user_id) return std::nullopt;
  return data;
}

// Whether Firebase's code says the account itself is gone: disabled, or deleted (the
// refresh of its session answers USER_NOT_FOUND, a sign-in with its e-mail EMAIL_NOT_FOUND).
bool says_account_gone(std::string_view code) {
  return code == "USER_DISABLED" || code == "USER_NOT_FOUND" || code == "EMAIL_NOT_FOUND";
}

// Keeps with the owner `user_id` that Firebase said its account is gone; a sign-in over
// what of it waits is then told once more in this run.
void note_account_gone(state::App& app, db::Pool& pool, const std::string& user_id, std::string_view code) {
  auto lease = pool.acquire();
  auto known = lease ? db::read_owner_gone(**lease) : db::Result<std::optional<std::string>>(std::nullopt);
  if (known && *known == code) return;
  auto recorded = lease ? db::record_owner_gone(**lease, user_id, code) : db::Result<>(std::unexpected(lease.error()));
  if (!recorded) return util::log_line("[auth_cmd] gone account not recorded: " + recorded.error().message);
  util::log_line("[auth_cmd] the account of the local data is disabled or deleted (" + std::string(code) + ")");
  app.gone_owner_told = false;
}

// A sign-in with the e-mail of the session before, refused as its account gone.
void note_if_owner(state::App& app, std::string_view email, std::string_view code) {
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  if (!pool) return;
  std::optional<records::StoredSession> before;
  if (auto stored = auth::load_session_file(app.session_file); stored && *stored) before = **stored;
  if (!before) before = auth::ended_session(app.session_file);
  if (!before) return;
  auto claims = records::decode_id_token_claims(before->id_token);
  if (!claims || !claims->email) return;
  const auto lower = [](unsigned char c) { return std::tolower(c); };
  if (!std::ranges::equal(*claims->email, email, {}, lower, lower)) return;
  note_account_gone(app, *pool, before->user_id, code);
}

// Whether the owner's work that waits here can never reach the owner's account: Firebase
// said so (kept in the database), or ended the owner's session in this run saying so.
bool owner_work_lost(state::App& app, db::Pool& pool, const DataOfAnother& data) {
  if (!data.owner) return false;
  {
    auto lease = pool.acquire();
    if (!lease) return false;
    if (auto gone = db::read_owner_gone(**lease); gone && *gone) return true;
  }
  auto ended = auth::ended_session(app.session_file);
  const std::string code = auth::ended_session_code(app.session_file).value_or("");
  if (!ended || ended->user_id != *data.owner || !says_account_gone(code)) return false;
  note_account_gone(app, pool, *data.owner, code);
  return true;
}

// What a wipe for someone who signs in takes with the data that could still have gone to
// the backend: the changes it refused for good, and the work of an account that cannot be
// kept for it (of no known account, or of one that is gone).
struct Discarded {
  db::RefusedChanges refused;
  db::LocalWork work;
};

// Asked under the write lock, before a wipe of `data` for someone who signs in: no change
// can be queued, and no job recorded, between the count and the wipe. A text refuses it;
// otherwise `discarded` gets what goes with it.
std::optional<std::string> switch_refusal(state::App& app, db::Connection& conn, const DataOfAnother& data,
                                          bool owner_lost, Entry entry, Discarded& discarded) {
  auto waiting = db::read_local_work(conn);
  if (!waiting) return waiting.error().message;
  auto refused = db::read_refused_changes(conn);
  if (!refused) return refused.error().message;
  // Nobody can sign in as the account of this data to keep it: told once, a sign-in
  // that comes anyway discards it.
  const auto told_once = [&] {
    return data.owner ? app.gone_owner_told.exchange(true) : app.unknown_changes_told.exchange(true);
  };
  const auto kept_settings = [&] {
    auto folder = app.app_data_dir();
    if (!folder || !app.session_file.folder) return keychain::KeptProviderSettings{};
    keychain::Keychain keys(keychain::KeyFile{app.session_file.folder, app.session_file.protector});
    return keychain::kept_provider_settings(*folder, keys);
  };
  if (!waiting->empty()) {
    if (data.owner && !owner_lost) return unsynced_refusal(*waiting, *refused, data.previous, entry);
    if (!told_once()) {
      return data.owner ? gone_owner_refusal(*waiting, kept_settings(), data.previous, entry)
                        : unknown_owner_refusal(*waiting, kept_settings(), entry);
    }
  }
  discarded = Discarded{*std::move(refused), *waiting};
  return std::nullopt;
}

// Before a sign-in stores its session: the local data must be the new user's. Data of
// another user is wiped as sign-out wipes it, unless that user's changes still wait to
// sync or a recording of theirs waits for its transcript (then the sign-in is refused and
// nothing changes). Data of no known user is another user's too, and so is the work of a
// user whose account is gone; while some of it has not reached the backend the first such
// sign-in is refused with a text that says so, and a sign-in after it wipes it all the same.
// Answers the changes the backend refused for good that a wipe discarded (none when
// nothing was wiped).
std::expected<db::RefusedChanges, std::string> take_over_local_data(state::App& app, const std::string& user_id,
                                                                    Entry entry) {
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  if (!pool) return {};
  auto data = data_of_another(app, *pool, user_id);
  if (!data) return std::unexpected(data.error());
  if (!*data) return {};
  const bool owner_lost = owner_work_lost(app, *pool, **data);

  auto no_start = hold_idle(app, kSwitchWhileRecording, kSwitchWhileTranscribing, kSwitchWhileSigningIn);
  if (!no_start) return std::unexpected(no_start.error());
  Discarded discarded;
  auto wiped = wipe_account_data(app, [&](db::Connection& conn) {
    auto refused = switch_refusal(app, conn, **data, owner_lost, entry, discarded);
    if (!refused) {
      util::log_line((*data)->owner ? "[auth_cmd] another account signs in \u2014 wiping local data"
                                    : "[auth_cmd] data of no known account \u2014 wiping local data");
    }
    return refused;
  });
  if (!wiped) return std::unexpected(wiped.error());
  if (!discarded.work.empty()) {
    util::log_line("[auth_cmd] " + std::to_string(discarded.work.changes) + " changes and " +
                   std::to_string(discarded.work.recordings) +
                   " recordings that cannot reach their account discarded at sign-in");
  }
  if (discarded.refused.count > 0) {
    util::log_line("[auth_cmd] " + std::to_string(discarded.refused.count) +
                   " changes refused by the backend discarded with the account's data");
  }
  return std::move(discarded.refused);
}

// Before a sign-up creates its account at Firebase: the new account owns nothing here, so
// a refusal of the wipe it would meet is given now, and no account is made in vain.
std::expected<void, std::string> check_sign_up(state::App& app) {
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  if (!pool) return {};
  auto data = data_of_another(app, *pool, std::nullopt);
  if (!data) return std::unexpected(data.error());
  if (!*data) return {};
  const bool owner_lost = owner_work_lost(app, *pool, **data);
  auto lease = pool->acquire();
  if (!lease) return std::unexpected(lease.error().message);
  Discarded discarded;
  if (auto refused = switch_refusal(app, **lease, **data, owner_lost, Entry::sign_up, discarded)) {
    return std::unexpected(*std::move(refused));
  }
  return {};
}

// Makes the local data the new user's, stores the session, records the owner, runs the
// bootstrap and the key move, answers the user: the end of every sign-in.
std::expected<SessionUser, std::string> finish_sign_in(state::App& app, records::AuthSession session,
                                                      Entry entry = Entry::sign_in) {
  auto taken = take_over_local_data(app, session.user_id, entry);
  if (!taken) return std::unexpected(taken.error());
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
  commands::bootstrap_after_sign_in(app, app.pool.load(), session.user_id);
  keychain::start_key_move(app);
  SessionUser user = records::session_user(std::move(session));
  if (taken->count > 0) {
    user.discarded_changes = taken->count;
    user.discarded_reason = taken->reason.value_or("");
  }
  return user;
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
  if (!session) {
    if (says_account_gone(session.error().code)) note_if_owner(app, email, session.error().code);
    return std::unexpected(session.error().text());
  }
  return finish_sign_in(app, *std::move(session));
}

std::expected<SessionUser, std::string> sign_up_with_password(state::App& app, const std::string& email,
                                                              const std::string& password) {
  util::log_line("[auth_cmd] sign_up_with_password");
  if (auto allowed = check_sign_up(app); !allowed) return std::unexpected(allowed.error());
  auto session = auth::firebase_sign_up(auth_env(app), email, password);
  if (!session) return std::unexpected(session.error().text());
  return finish_sign_in(app, *std::move(session), Entry::sign_up);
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
  // No request: the stored file keeps no expiry time, so the front end gets 0.
  SessionUser user{.user_id = session.user_id};
  if (auto claims = records::decode_id_token_claims(session.id_token)) {
    user.email = std::move(claims->email);
    user.name = std::move(claims->name);
    user.picture_url = std::move(claims->picture);
  }
  return StoredSessionUser{.user = std::move(user), .expired = records::session_expired(session.id_token, clock)};
}

std::expected<std::optional<SessionUser>, std::string> get_session(state::App& app) {
  auto stored = stored_session_user(app.session_file, app.clock);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->user) {
    // Signed out; when by the service, the page says so.
    if (auto ended = auth::ended_session_code(app.session_file)) {
      return std::unexpected(auth::AuthError::ended(*std::move(ended)).text());
    }
    return std::nullopt;
  }
  if (stored->expired) {
    util::log_line("[auth_cmd] get_session: token expired, refreshing");
    auto refreshed = auth::refresh_tokens(auth_env(app));
    if (refreshed) return std::optional(records::session_user(*std::move(refreshed)));
    // Out of reach is no sign-out: the stored user goes on with the local data, and the
    // next call that needs a token refreshes again.
    if (refreshed.error().unreachable) {
      util::log_line("[auth_cmd] get_session: sign-in service out of reach (" + refreshed.error().text() +
                     "), going on with the stored session");
      return std::move(stored->user);
    }
    return std::unexpected(refreshed.error().text());
  }
  return std::move(stored->user);
}

std::expected<SessionUser, std::string> refresh_session(state::App& app) {
  util::log_line("[auth_cmd] refresh_session invoked");
  auto refreshed = auth::refresh_tokens(auth_env(app));
  if (!refreshed) return std::unexpected(refreshed.error().text());
  return records::session_user(*std::move(refreshed));
}

void reconcile_account_owner(state::App& app, db::Pool& pool) {
  auto stored = auth::load_session_file(app.session_file);
  if (!stored || !*stored) return;
  const std::string& user_id = (*stored)->user_id;
  auto lease = pool.acquire();
  if (!lease) return util::log_line("[auth_cmd] account owner not reconciled: " + lease.error().message);
  auto owner = db::read_account_owner(**lease);
  if (!owner) return util::log_line("[auth_cmd] account owner not reconciled: " + owner.error().message);
  if (*owner == user_id) return;
  if (auto recorded = db::record_account_owner(**lease, user_id); !recorded) {
    return util::log_line("[auth_cmd] account owner not reconciled: " + recorded.error().message);
  }
  util::log_line(*owner ? "[auth_cmd] account owner set to the stored session's user (the row named another)"
                        : "[auth_cmd] account owner set to the stored session's user");
}

void note_session_ended(state::App& app, std::string_view code) {
  const std::shared_ptr<db::Pool> pool = app.pool.load();
  auto ended = auth::ended_session(app.session_file);
  if (!pool || !ended || !says_account_gone(code)) return;
  note_account_gone(app, *pool, ended->user_id, code);
}

std::expected<void, std::string> sign_out(state::App& app) {
  util::log_line("[auth_cmd] sign_out invoked \u2014 wiping local data");
  auto no_start = hold_idle(app, kSignOutWhileRecording, kSignOutWhileTranscribing, kSignOutWhileSigningIn);
  if (!no_start) return std::unexpected(no_start.error());

  // The wipe raises the account generation: a token refresh in flight no longer stores
  // its answer, and the session file goes after it.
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
