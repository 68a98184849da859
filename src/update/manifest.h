// The update manifest: one JSON object naming the newest release and a package per
// platform, each package with its address and its minisign signature (Base64 of the
// signature file):
//
//   {"version": "0.1.29", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/version.h"

namespace orvane::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Release {
  std::string version;  // as the manifest writes it
  util::Version parsed;
  std::string url;
  std::string signature;  // the signature file's text
  std::string date;       // "pub_date", empty when absent
  std::string notes;      // "notes", empty when absent
  std::string raw;        // the manifest's text
};

// Why a manifest offers no release. A manifest that is well formed but names a version
// this build does not take (a pre-release or a build of a release) is not `broken`: it
// offers no update, and the check has not failed.
struct ManifestRefusal {
  std::string message;
  bool broken = true;
};

// The release for `platform`, or why the manifest offers none.
std::expected<Release, ManifestRefusal> parse_manifest(std::string_view text, std::string_view platform);

// Whether `comment` names `version` exactly, as a whole word: not as the start of
// "0.1.290" or "0.1.29.1", nor of a pre-release or build of it ("0.1.29-rc1",
// "0.1.29+debug"); the platform's name may follow after a "-", and a file name's
// extension after a "." ("orvane-0.1.29.AppImage"). The signed trusted comment ties a
// package to its version, so an older or pre-release signed package cannot be offered as
// this version.
bool names_version(std::string_view comment, const util::Version& version);

}  // namespace orvane::update
