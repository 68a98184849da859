#include "auth/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "host/app_dirs.h"
#include "platform/data_protection.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/read_file.h"
#include "util/unicode.h"

namespace orvane::auth {
namespace fs = std::filesystem;
namespace {

// Saves and deletes of this process, one at a time: two refreshes finishing together
// must each replace the whole file, never race on the temporary file or the rename.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<fs::path, std::string> session_path(const SessionFile& file) {
  if (!file.folder) return std::unexpected("no folder for the session file");
  auto folder = file.folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kSessionFileName;
}

}  // namespace

SessionFile user_session_file() {
  // Without a key file location (no HOME) the Secret Service may still answer; if it
  // does not either, saves and loads of protected files report it.
  auto key_file = platform::default_key_file();
  platform::DataProtectionOptions options;
  if (key_file) options.key_file = *key_file;
  return SessionFile{[] { return host::roaming_app_data_dir(); },
                     std::make_shared<platform::DataProtector>(std::move(options))};
}

std::expected<std::optional<records::StoredSession>, std::string> load_session_file(const SessionFile& file) {
  auto path = session_path(file);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) {
    util::log_line("[tokens] no session file (unsigned release)");
    return std::nullopt;
  }
  auto bytes = util::read_whole_file(*path);
  if (!bytes) return std::unexpected("read " + path->string() + ": " + bytes.error());
  std::string text = *std::move(bytes);
  if (text.empty() || text.front() != '{') {
    if (!file.protector) return std::unexpected("read " + path->string() + ": no data protection available");
    auto plain = file.protector->unprotect(text);
    if (!plain) return std::unexpected("read " + path->string() + ": " + plain.error());
    text = *std::move(plain);
  }
  if (!util::is_valid_utf8(text)) {
    return std::unexpected("read " + path->string() + ": stream did not contain valid UTF-8");
  }
  auto session = records::read_stored_session(text);
  if (!session) return std::unexpected("parse session: " + session.error());
  util::log_line("[tokens] session loaded from file (unsigned release) for uid=" + session->user_id);
  return *std::move(session);
}

namespace {

// The save, with `refused` asked under the file lock right before the file is replaced;
// its text, when it gives one, is the error and the file stays as it is.
std::expected<void, std::string> save_if(const SessionFile& file, const records::StoredSession& session,
                                         const std::function<std::optional<std::string>()>& refused) {
  auto path = session_path(file);
  if (!path) return std::unexpected(path.error());
  const std::string plain = records::write_stored_session(session);
  if (!file.protector) return std::unexpected("write " + path->string() + ": no data protection available");
  auto bytes = file.protector->protect(plain);
  if (!bytes) return std::unexpected("write " + path->string() + ": " + bytes.error());
  std::lock_guard lock(file_mutex());
  if (auto why = refused()) return std::unexpected(*std::move(why));
  if (auto written = util::replace_file_atomically(*path, *bytes); !written) {
    return std::unexpected("write " + path->string() + ": " + util::os_error_text(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> save_session_file(const SessionFile& file, const records::StoredSession& session) {
  return save_if(file, session, [] { return std::nullopt; });
}

std::uint64_t account_generation(const SessionFile& file) { return file.generation->load(); }

bool account_moved_on(const SessionFile& file, std::optional<std::uint64_t> account) {
  return account && file.generation->load() != *account;
}

void raise_account_generation(const SessionFile& file) {
  std::lock_guard lock(file_mutex());
  file.generation->fetch_add(1);
}

std::expected<void, std::string> store_refreshed_session(const SessionFile& file, const records::AuthSession& session,
                                                         std::uint64_t generation) {
  const records::StoredSession stored{session.id_token, session.refresh_token, session.user_id};
  auto saved = save_if(file, stored, [&]() -> std::optional<std::string> {
    if (file.generation->load() != generation) return std::string(kAccountChangedDuringRefresh);
    return std::nullopt;
  });
  if (!saved) return saved;
  util::log_line("[tokens] session saved to file (unsigned release) for uid=" + session.user_id);
  return {};
}

std::expected<void, std::string> delete_session_file(const SessionFile& file) {
  auto path = session_path(file);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(file_mutex());
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return {};
  if (::unlink(path->c_str()) != 0) {
    return std::unexpected("delete " + path->string() + ": " + util::os_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> end_session(const SessionFile& file, std::string_view refresh_token,
                                             std::string_view code) {
  auto path = session_path(file);
  if (!path) return std::unexpected(path.error());
  {
    std::lock_guard lock(file_mutex());
    auto stored = load_session_file(file);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || (*stored)->refresh_token != refresh_token) return {};
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("delete " + path->string() + ": " + util::os_error_text(errno));
    }
    std::lock_guard note(file.ended->mutex);
    file.ended->code = std::string(code);
    file.ended->who = records::StoredSession{(*stored)->id_token, {}, (*stored)->user_id};
  }
  util::log_line("[auth] the sign-in service ended the session (" + std::string(code) +
                 "): signed out on this device, local data kept");
  std::function<void(std::string_view)> announce;
  {
    std::lock_guard note(file.ended->mutex);
    announce = file.ended->announce;
  }
  if (announce) announce(code);
  return {};
}

std::optional<std::string> ended_session_code(const SessionFile& file) {
  std::lock_guard note(file.ended->mutex);
  if (file.ended->code.empty()) return std::nullopt;
  return file.ended->code;
}

std::optional<records::StoredSession> ended_session(const SessionFile& file) {
  std::lock_guard note(file.ended->mutex);
  if (file.ended->code.empty()) return std::nullopt;
  return file.ended->who;
}

std::expected<void, std::string> store_session(const SessionFile& file, const records::AuthSession& session) {
  const records::StoredSession stored{session.id_token, session.refresh_token, session.user_id};
  // Another user from here on (or a file that cannot be read): the raise and the save are
  // one step for a refresh. The same user signing in again keeps the generation, so the
  // work under way for that user (a summary, a transcription, the pull) goes on. So does
  // a sign-in with no session stored: a sign-out raised it already, and data of another
  // owner is wiped, raising it, before the session is saved.
  auto saved = save_if(file, stored, [&]() -> std::optional<std::string> {
    auto before = load_session_file(file);
    if (!before || (*before && (*before)->user_id != session.user_id)) file.generation->fetch_add(1);
    return std::nullopt;
  });
  if (!saved) return saved;
  {
    std::lock_guard note(file.ended->mutex);
    file.ended->code.clear();
    file.ended->who = {};
  }
  util::log_line("[tokens] session saved to file (unsigned release) for uid=" + session.user_id);
  return {};
}

std::expected<std::string, net::ApiError> bearer_token(const SessionFile& file) {
  auto loaded = load_session_file(file);
  if (!loaded) return std::unexpected(net::ApiError::network("load_session: " + loaded.error()));
  if (!*loaded) return std::unexpected(net::ApiError::unauthenticated());
  return std::move((*loaded)->id_token);
}

std::expected<std::string, net::ApiError> bearer_token_under(const SessionFile& file, std::uint64_t generation) {
  auto token = bearer_token(file);
  if (account_moved_on(file, generation)) {
    return std::unexpected(net::ApiError::network(std::string(kAccountChangedBeforeSend)));
  }
  return token;
}

std::optional<std::string> id_token_name(std::string_view id_token) {
  auto claims = records::decode_id_token_claims(id_token);
  if (!claims) return std::nullopt;
  return std::move(claims->name);
}

}  // namespace orvane::auth
