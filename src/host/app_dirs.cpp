/*
 * Resolves the application data folder from environment variables and creates folders one level at
 * a time. Lookups go through a function the caller may supply; the overloads without one read the
 * process environment. One resolution only computes a path, while the other can fall back on it
 * and makes the folder exist before returning it.
 */
#include "host/app_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "util/os_error.h"

namespace orvane::host {
namespace fs = std::filesystem;

namespace {

// A variable that is set to a non-empty value.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as one; any failure of the call
  // reads as "not a folder".
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in the null that getenv requires.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::expected<fs::path, std::string> app_data_dir(const EnvLookup& env) {
  // XDG base directories: a relative XDG_DATA_HOME is invalid and ignored.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / kAppIdentifier;
  }
  auto home = non_empty(env, "HOME");
  if (!home) return std::unexpected("HOME not set");
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

std::expected<fs::path, std::string> app_data_dir() { return app_data_dir(process_env()); }

std::expected<fs::path, std::string> roaming_app_data_dir(const EnvLookup& env) {
  fs::path dir;
  if (auto appdata = non_empty(env, "APPDATA")) {
    dir = fs::path(*appdata) / kAppIdentifier;
  } else {
    auto shell = app_data_dir(env);
    if (!shell) return std::unexpected(shell.error());
    dir = *std::move(shell);
  }
  if (auto made = create_private_dirs(dir); !made) {
    return std::unexpected("create app data dir: " + made.error());
  }
  return dir;
}

std::expected<fs::path, std::string> roaming_app_data_dir() {
  return roaming_app_data_dir(process_env());
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  if (is_dir(dir)) return {};
  // Walk down from the first component, creating each missing one.
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    // Skips the root, which cannot be created, and the empty last component that a trailing slash
    // leaves.
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat inside is_dir may overwrite errno.
    const int err = errno;
    if (err == EEXIST) {
      // The folder was there already, or another process has just made it; either way the walk
      // goes on.
      if (is_dir(prefix)) continue;
      return std::unexpected(util::error_message(ENOTDIR));
    }
    return std::unexpected(util::error_message(err));
  }
  return {};
}

}  // namespace orvane::host
