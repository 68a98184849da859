// The account commands: e-mail, Google and Apple sign-in, the session the front end asks
// for at launch, refresh, and sign-out with its wipe of the local data.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "auth/firebase.h"
#include "auth/oauth.h"
#include "auth/session_store.h"
#include "db/pool.h"
#include "records/sign_in.h"
#include "runtime/clock.h"
#include "state/app_fwd.h"

namespace orvane::commands {

// The sign-in code's view of the application handle.
auth::AuthEnv auth_env(state::App& app);

// The tables sign-out empties, children before their parents.
inline constexpr std::string_view kAccountTables[] = {
    "chunk_embeddings", "decisions", "action_items", "summaries", "transcript_chunks",
    "transcription_chunk_results", "transcription_jobs", "meetings", "folders", "note_templates", "sync_queue",
    "meetings_fts", "pull_progress", "account_owner"};

std::expected<records::SessionUser, std::string> sign_in_with_password(state::App& app, const std::string& email,
                                                                       const std::string& password);
std::expected<records::SessionUser, std::string> sign_up_with_password(state::App& app, const std::string& email,
                                                                       const std::string& password);
std::expected<records::SessionUser, std::string> sign_in_with_google(state::App& app,
                                                                     const auth::OAuthOptions& options = {});
std::expected<records::SessionUser, std::string> sign_in_with_apple(state::App& app,
                                                                    const auth::OAuthOptions& options = {});
// cancel_sign_in ends every Google or Apple wait for the browser at once; each fails with
// its "sign-in cancelled" text and its port closes. Nothing waiting is no error.
std::expected<std::optional<records::SessionUser>, std::string> get_session(state::App& app);
// What get_session answers from the stored session alone, without a request: the user
// (none when no session is stored), or `expired` when the token has run out and only a
// refresh can tell.
struct StoredSessionUser {
  std::optional<records::SessionUser> user;
  bool expired = false;
};
std::expected<StoredSessionUser, std::string> stored_session_user(const auth::SessionFile& file,
                                                                  const runtime::Clock& clock);
std::expected<records::SessionUser, std::string> refresh_session(state::App& app);
// Refused while a meeting records (or starts) or a transcript is being made. Wipes the
// account's tables, the recordings and what is left of the local provider keys and choice.
std::expected<void, std::string> sign_out(state::App& app);
inline constexpr std::string_view kSignOutWhileRecording = "Cannot sign out while a meeting is recording";
inline constexpr std::string_view kSignOutWhileTranscribing = "Cannot sign out while a transcript is being made";
inline constexpr std::string_view kSignOutWhileSigningIn = "Cannot sign out while a sign-in or sign-out is under way";

// A sign-in as another user than the one the local data belongs to first wipes that data
// as sign-out does, refused as sign-out is, and also while the other user's changes wait
// to sync or a recording of theirs waits for its transcript (the text then names the way
// out: sign in as that user to sync and keep them, or sign in and sign out to discard
// them). Changes the backend refused for good never sync and refuse nothing: a refusal
// names them as lost either way, and the answer of a sign-in whose wipe discarded them
// counts them (SessionUser's discarded_changes and discarded_reason). What waits of an
// account Firebase says is disabled or deleted (ending its session, or to a sign-in with
// its e-mail) can never reach it: the first such sign-in is refused with a
// text that names it as lost, and the next one discards it. A sign-up meets these checks
// before it creates its account. Sign-out and a switch are refused while another sign-in
// or sign-out wipes.
inline constexpr std::string_view kSwitchWhileRecording =
    "Cannot sign in as another account while a meeting is recording";
inline constexpr std::string_view kSwitchWhileTranscribing =
    "Cannot sign in as another account while a transcript is being made";
inline constexpr std::string_view kSwitchWhileSigningIn =
    "Cannot sign in as another account while another sign-in or sign-out is under way";

// The sign-in service ended the stored session with `code`: when it says the account is
// disabled or deleted, the database keeps that of its owner, so that a sign-in as another
// account, in this run or a later one, is refused over its work once and then goes on.
void note_session_ended(state::App& app, std::string_view code);

// At start-up, before anything reads or sends the local data: the stored session's user
// owns what the database holds. An older version left the owner row out, or naming an
// account that signed out since; with a session stored, the row is set to its user. No
// session: the row is left as it is.
void reconcile_account_owner(state::App& app, db::Pool& pool);

void register_auth_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
