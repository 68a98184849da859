// Encryption of small secrets (the session file) for the current user, so that a copy of
// the file is useless without the user's key.
//
// A protected blob is AES-256-GCM under a 32-byte per-user key. The key lives in the
// desktop's Secret Service (libsecret) when one answers on the session bus, else in a key
// file of mode 0600 outside the data folder. Each blob records which of the two protected
// it, so it is always opened with the same key.
//
// Layout (version 1), all of the first six bytes authenticated as associated data:
//   "ORVP" | version (1) | key source (1 Secret Service, 2 key file) | nonce (12) |
//   ciphertext | tag (16)
// The first byte is never '{', which is how a plain JSON file is told apart.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_dirs.h"

namespace orvane::platform {

inline constexpr std::string_view kDataProtectionKeyFileName = "data-protection.key";

// Which key protected a blob; the byte value is part of the layout.
enum class KeySource : std::uint8_t { secret_service = 1, key_file = 2 };

struct DataProtectionOptions {
  std::filesystem::path key_file;  // used when no Secret Service answers
  // Tests turn it off, or run in a process whose environment names a private bus: the
  // Secret Service is asked on the process's session bus (libsecret's own connection), and
  // only when session_bus_address() of the process environment finds one.
  bool use_secret_service = true;
  // Upper bound for one key fetch from the Secret Service (all its calls, including an
  // unlock prompt it may show), so a stuck service delays a caller but never hangs it.
  std::chrono::milliseconds secret_service_timeout{25000};
};

using DataKey = std::array<std::uint8_t, 32>;

// Thread-safe; each key is fetched once and kept for the object's lifetime, so only the
// first call talks to D-Bus or the disk. A Secret Service that fails once is not tried
// again by protect (the key file takes over); unprotect of a blob that needs it asks again.
class DataProtector {
 public:
  explicit DataProtector(DataProtectionOptions options);
  ~DataProtector();
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;

  // Encrypts for the current user. The result never begins with '{' (a plain JSON session
  // file is recognised by its first byte).
  std::expected<std::string, std::string> protect(std::string_view plain);
  // The plain bytes, or a short error text (no secret, no data in it).
  std::expected<std::string, std::string> unprotect(std::string_view blob);

 private:
  std::expected<DataKey, std::string> secret_service_key(bool create);
  std::expected<DataKey, std::string> key_file_key(bool create);

  DataProtectionOptions options_;
  bool bus_known_;
  std::mutex mutex_;
  std::optional<DataKey> service_key_;
  std::optional<DataKey> file_key_;
  bool service_failed_ = false;  // protect no longer tries the Secret Service
};

// The key source recorded in a blob of the current version, or nothing when `blob` is not
// one (too short, other magic, other version, unknown source).
std::optional<KeySource> protected_key_source(std::string_view blob);

// The session bus to ask for the Secret Service: DBUS_SESSION_BUS_ADDRESS when set and not
// empty, else unix:path=$XDG_RUNTIME_DIR/bus when that socket exists, else nothing. An
// "autolaunch:" address counts as none, so a headless machine never starts a bus.
std::optional<std::string> session_bus_address(const host::EnvLookup& env);

// $XDG_CONFIG_HOME/com.orvane.app/data-protection.key, where an unset, empty or relative
// XDG_CONFIG_HOME stands for $HOME/.config; "HOME not set" when needed and missing.
std::expected<std::filesystem::path, std::string> default_key_file(const host::EnvLookup& env);
std::expected<std::filesystem::path, std::string> default_key_file();

}  // namespace orvane::platform
