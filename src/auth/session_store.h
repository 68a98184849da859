// The signed-in session on disk: `session-dev.json` in the roaming data folder, protected
// for the current user. There is no copy in memory between operations: every reader loads
// the file anew, so a sign-in, refresh or sign-out is seen by the next reader at once.
//
// A file whose first byte is "{" is a plain session file (from an older build or copied
// in by hand); it is read as it is and written protected at the next save.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/api_error.h"
#include "records/sign_in.h"

namespace orvane::platform {
class DataProtector;
}

namespace orvane::auth {

inline constexpr std::string_view kSessionFileName = "session-dev.json";

// A session the sign-in service ended during this run: its code until the next sign-in
// stores a session, and who is told at once (the page, through the shell).
struct EndedSession {
  std::mutex mutex;
  std::string code;  // empty while none ended
  // Who it was: the ID token (for its claims) and the user; the refresh token is not kept.
  records::StoredSession who;
  std::function<void(std::string_view code)> announce;
};

// Where the session file lives and how it is protected.
struct SessionFile {
  // The roaming data folder (created when missing), or its error text.
  std::function<std::expected<std::filesystem::path, std::string>()> folder;
  std::shared_ptr<platform::DataProtector> protector;
  // The account generation, shared by every copy: raised by the save of each sign-in of
  // another user and by sign-out, so work begun for one account (a token refresh, the
  // pull) can tell that the account it began under is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<EndedSession> ended = std::make_shared<EndedSession>();
};

// The current user's session file: the roaming data folder, protected with the user's
// key (Secret Service, or the key file in the user's configuration folder).
SessionFile user_session_file();

// The stored session, none when signed out, or an error text ("read {path}: {reason}",
// "parse session: {reason}", or the folder's error). Logs the outcome of a read.
std::expected<std::optional<records::StoredSession>, std::string> load_session_file(const SessionFile& file);

// Replaces the file: protected bytes written to a temporary file beside it, flushed to
// disk and renamed over it, so a reader sees the old session or the new one, never a
// half-written file. Saves of this process are serialised.
std::expected<void, std::string> save_session_file(const SessionFile& file, const records::StoredSession& session);

// The account generation now.
std::uint64_t account_generation(const SessionFile& file);

// Whether work begun under account generation `account` has seen a sign-out or another
// sign-in since; never for work bound to no account (none). Asked after a session read:
// a sign-in raises the generation before its file replaces the old one, so a token read
// while this stays false is the account's own.
bool account_moved_on(const SessionFile& file, std::optional<std::uint64_t> account);

// Raises the account generation, in turn with the saves: a refresh that began before it
// can no longer store its answer. Sign-out calls it before it wipes the account's data.
void raise_account_generation(const SessionFile& file);

// A refreshed session, saved only while the account generation is still `generation`
// (the one the refresh began under); otherwise kAccountChangedDuringRefresh and the file
// is left as it is. The check and the save are one step against sign-in and sign-out.
inline constexpr std::string_view kAccountChangedDuringRefresh = "account changed during token refresh";
std::expected<void, std::string> store_refreshed_session(const SessionFile& file, const records::AuthSession& session,
                                                         std::uint64_t generation);

// The service refused `refresh_token` for good with `code`: while the stored session
// still holds that token (no sign-in came meanwhile), the file is removed, the code kept
// (ended_session_code) and announced. The local data is not touched.
std::expected<void, std::string> end_session(const SessionFile& file, std::string_view refresh_token,
                                             std::string_view code);
// The code of the session the service ended, none when none did since the last sign-in.
std::optional<std::string> ended_session_code(const SessionFile& file);
// That session without its refresh token, for the texts that name its account.
std::optional<records::StoredSession> ended_session(const SessionFile& file);

// Removes the file; success when there is none.
std::expected<void, std::string> delete_session_file(const SessionFile& file);

// Saves the session's three texts of a new sign-in and logs the save. The account
// generation is raised when the stored session before was another user's (or unreadable):
// a sign-in of that user again (an expired session renewed) leaves the work begun for it
// running.
std::expected<void, std::string> store_session(const SessionFile& file, const records::AuthSession& session);

// The ID token to send behind "Bearer ": Unauthenticated when signed out, Network with
// "load_session: " and the reason when the file cannot be read. No expiry check.
std::expected<std::string, net::ApiError> bearer_token(const SessionFile& file);

// bearer_token for work begun under account generation `generation`: once a sign-out or
// another sign-in has moved the generation on, the token is refused (Network with
// kAccountChangedBeforeSend), so what one account queued never goes out under the next
// account's token.
inline constexpr std::string_view kAccountChangedBeforeSend = "account changed before the request was sent";
std::expected<std::string, net::ApiError> bearer_token_under(const SessionFile& file, std::uint64_t generation);

// The `name` claim of an ID token, none when absent or unreadable.
std::optional<std::string> id_token_name(std::string_view id_token);

}  // namespace orvane::auth
