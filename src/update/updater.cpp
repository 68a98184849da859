/*
 * Takes an update from the manifest to a replaced program file in three steps. find_update stores
 * a newer release under an id, download fetches and checks its package in a temporary file, and
 * install checks that file again and renames it over the program. The two maps carry the state
 * between the steps, and one counter numbers both, so an update id never equals a package id.
 * download and install copy what they need under the mutex and do the network and signature work
 * without it.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "update/refusal.h"
#include "util/log.h"
#include "util/os_error.h"

namespace orvane::update {

// The path test is purely textual: /usr/bin/app is refused, while /usr/local/bin/app and
// /usrdata/app go on to the folder test.
std::optional<std::string> replace_refusal(const std::filesystem::path& program) {
  const std::string path = program.string();
  // Files under /usr (but /usr/local) belong to the system's package manager, which would
  // put its own version back or report the file as changed.
  if (path.starts_with("/usr/") && !path.starts_with("/usr/local/")) {
    return std::string(kNotReplaceable) + ": installed by the system's package manager";
  }
  const std::filesystem::path dir = program.parent_path();
  // Creating the temporary file and renaming it over the program need write permission on the
  // folder, not on the program file itself.
  if (::access(dir.c_str(), W_OK) != 0) {
    return std::string(kNotReplaceable) + ": the program's folder is not writable";
  }
  return std::nullopt;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Updater::~Updater() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // An installed package has left the map already. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  for (const auto& [id, package] : packages_) std::filesystem::remove(package.file, ec);
}

std::expected<std::optional<FoundUpdate>, std::string> Updater::check() {
  auto found = find_update();
  if (!found) util::log_line("[updater] check failed: " + found.error());
  return found;
}

std::expected<std::optional<FoundUpdate>, std::string> Updater::find_update() {
  FetchLimits limits{settings_.max_manifest_bytes, settings_.allow_loopback_http};
  auto text = fetch_text(settings_.endpoint, limits);
  if (!text) return std::unexpected(text.error());
  auto release = parse_manifest(*text, kPlatform);
  if (!release && !release.error().broken) {
    // A version this build does not take is no update, not a failed check.
    util::log_line("[updater] no update: " + release.error().message);
    return std::optional<FoundUpdate>();
  }
  if (!release) return std::unexpected(refused(release.error().message));
  // Equal and older versions count as nothing new: with 1.4.0 running, 1.4.0 and 1.3.9 end here
  // and 1.4.1 goes on.
  if (release->parsed <= settings_.current) return std::optional<FoundUpdate>();
  // Checked before the release is stored, so download only meets addresses that have passed.
  if (auto ok = check_address(release->url, settings_.allow_loopback_http); !ok) {
    return std::unexpected(refused("the update's package address: " + ok.error()));
  }
  std::lock_guard lock(mutex_);
  const std::int64_t id = ++last_id_;
  // Entries are never erased, so an id from an earlier check still works after a later one.
  updates_[id] = *release;
  return std::optional<FoundUpdate>(FoundUpdate{id, *std::move(release)});
}

std::expected<void, std::string> Updater::check_package(const Release& release,
                                                        const std::filesystem::path& file) const {
  auto signature = parse_signature_file(release.signature);
  if (!signature) return std::unexpected(refused(signature.error()));
  // The trusted comment is not yet verified here; the comparison counts only because verify_file
  // must succeed afterwards. It stops an older, correctly signed package from passing under a
  // newer version number.
  if (!names_version(signature->trusted_comment, release.parsed)) {
    return std::unexpected(
        refused("the signature's trusted comment does not name version " + util::to_string(release.parsed)));
  }
  return verify_file(settings_.key, *signature, file);
}

std::expected<std::int64_t, std::string> Updater::download(std::int64_t id) {
  Release release;
  {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(id);
    if (it == updates_.end()) return std::unexpected("unknown update");
    release = it->second;
  }
  // Asked before the fetch, so that a copy that cannot be replaced does not first download a
  // package of up to 512 MiB.
  if (auto refusal = replace_refusal(settings_.program)) return std::unexpected(*refusal);

  // Beside the program, so that the install is one rename within one file system.
  std::string pattern = (settings_.program.parent_path() / ("." + settings_.program.filename().string() +
                                                           ".update-XXXXXX")).string();
  // mkostemp writes the final name over the six X, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot create the download file: " + util::error_message(errno));
  const std::filesystem::path file(name.data());
  ::fchmod(fd, 0600);
  FetchLimits limits{settings_.max_package_bytes, settings_.allow_loopback_http};
  auto fetched = fetch_to_file(release.url, fd, limits);
  // Flushed before the check, so that a late write error shows here and the content is on disk
  // before install can make it the program.
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  // The fetch, flush and check results meet in one value, so a single branch below logs, removes
  // the file and returns.
  std::expected<void, std::string> checked;
  if (!fetched) {
    checked = std::unexpected(fetched.error());
  } else if (!flushed) {
    checked = std::unexpected("cannot write the download to disk");
  } else {
    checked = check_package(release, file);
  }
  if (!checked) {
    util::log_line("[updater] download of version " + release.version + " failed: " + checked.error());
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return std::unexpected(checked.error());
  }
  // A newer download replaces an earlier one (a page that reloaded checks again): only one
  // package waits beside the program, and none is left when a restart replaces the process.
  std::lock_guard lock(mutex_);
  std::error_code ec;
  for (const auto& [other, earlier] : packages_) std::filesystem::remove(earlier.file, ec);
  packages_.clear();
  // When two downloads overlap, the one that finishes last keeps its file and the other's id
  // becomes unknown to install.
  const std::int64_t package = ++last_id_;
  packages_[package] = Package{id, file};
  return package;
}

std::expected<void, std::string> Updater::install(std::int64_t id, std::int64_t package) {
  Release release;
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    auto u = updates_.find(id);
    auto p = packages_.find(package);
    // The ids must also belong together, because the release supplies the signature and version
    // that the file is checked against.
    if (u == updates_.end() || p == packages_.end() || p->second.update_id != id) {
      return std::unexpected("unknown update package");
    }
    release = u->second;
    file = p->second.file;
  }
  if (auto refusal = replace_refusal(settings_.program)) return std::unexpected(*refusal);
  // Checked again: the file may have changed since the download.
  if (auto ok = check_package(release, file); !ok) return ok;

  struct stat current{};
  // Keeps the permission bits of the program being replaced, without setuid or the like. The
  // owner's read and execute bits are then added, so 0644 becomes 0744.
  const mode_t mode = ::stat(settings_.program.c_str(), &current) == 0 ? (current.st_mode & 0777) : 0755;
  if (::chmod(file.c_str(), mode | S_IRUSR | S_IXUSR) != 0) {
    return std::unexpected("cannot make the update executable: " + util::error_message(errno));
  }
  // The rename swaps only the folder entry; the running process keeps executing the old file until
  // it restarts.
  if (::rename(file.c_str(), settings_.program.c_str()) != 0) {
    // Saved first, because the chmod that follows may overwrite errno.
    const int err = errno;
    ::chmod(file.c_str(), 0600);
    return std::unexpected("cannot replace the program file: " + util::error_message(err));
  }
  std::lock_guard lock(mutex_);
  // The file now bears the program's name, so a second install with the same ids answers "unknown
  // update package".
  packages_.erase(package);
  return {};
}

}  // namespace orvane::update
