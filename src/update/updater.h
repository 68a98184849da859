// The program's self-update: asks the manifest for a newer release, downloads its package
// into a 0600 file beside the program, checks the package's signature, and installs it by
// renaming it over the program file. The restart that follows is asked for by the page
// (plugin.h) and done by start-up.
//
// Handles: a check that finds a newer release answers an update id; a download of it
// answers a package id; the install takes both. Only the newest package is kept; one that
// is not installed is removed when the updater goes, and one whose install failed stays
// for another try.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "update/fetch.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace orvane::update {

// Text in the download's error when this copy of the program cannot replace its own file
// (installed by a package manager, or its folder is not writable): the page then points
// the user to the download page.
inline constexpr std::string_view kNotReplaceable = "not_replaceable";

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address
  PublicKey key;
  util::Version current;
  std::filesystem::path program;  // the program file an install replaces
  bool allow_loopback_http = false;
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 512ull << 20;
};

struct FoundUpdate {
  std::int64_t id = 0;
  Release release;
};

// Why `program` cannot be replaced by this process, or none when it can.
std::optional<std::string> replace_refusal(const std::filesystem::path& program);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterSettings& settings() const { return settings_; }

  // The newer release, or none when the manifest offers nothing newer. A failure is
  // logged with its reason; one that begins with kRefused is the update's own fault, any
  // other one of reaching it.
  std::expected<std::optional<FoundUpdate>, std::string> check();
  // Downloads and checks the package of update `id`; answers the package id. Failures are
  // logged and marked as check()'s.
  std::expected<std::int64_t, std::string> download(std::int64_t id);
  // Replaces the program file by package `package` of update `id`.
  std::expected<void, std::string> install(std::int64_t id, std::int64_t package);

 private:
  struct Package {
    std::int64_t update_id = 0;
    std::filesystem::path file;
  };
  std::expected<std::optional<FoundUpdate>, std::string> find_update();
  std::expected<void, std::string> check_package(const Release& release, const std::filesystem::path& file) const;

  UpdaterSettings settings_;
  std::mutex mutex_;  // guards the maps and the id counter, never held across I/O
  std::int64_t last_id_ = 0;
  std::map<std::int64_t, Release> updates_;
  std::map<std::int64_t, Package> packages_;
};

}  // namespace orvane::update
