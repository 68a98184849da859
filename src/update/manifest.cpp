#include "update/manifest.h"

#include "json/value.h"
#include "update/minisign.h"

namespace orvane::update {
namespace {

std::string text_field(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool word_char(char c) { return alnum(c) || c == '.'; }

}  // namespace

std::expected<Release, ManifestRefusal> parse_manifest(std::string_view text, std::string_view platform) {
  auto refuse = [](std::string message) { return std::unexpected(ManifestRefusal{std::move(message)}); };
  const auto parsed_text = json::parse_value(text);
  if (!parsed_text || !parsed_text->is_object()) return refuse("the update manifest is not a JSON object");
  const json::Value& doc = *parsed_text;
  Release r;
  r.version = text_field(doc, "version");
  auto parsed = util::parse_version(r.version);
  const bool not_taken = !parsed && util::is_pre_release_or_build(r.version);
  if (!parsed && !not_taken) return refuse("the update manifest names no valid version");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return refuse("the update manifest lists no platforms");
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return refuse("the update manifest has no package for " + std::string(platform));
  }
  r.url = text_field(*entry, "url");
  if (r.url.empty()) return refuse("the update manifest's package has no address");
  auto signature = decode_base64(text_field(*entry, "signature"));
  if (!signature || signature->empty()) return refuse("the update manifest's package has no signature");
  // Checked after the rest, so that a broken manifest stays a failure whatever it names.
  if (not_taken) {
    return std::unexpected(ManifestRefusal{
        "the update manifest offers " + r.version + ", a pre-release or build; only releases are taken", false});
  }
  r.parsed = *parsed;
  r.signature = *std::move(signature);
  r.date = text_field(doc, "pub_date");
  r.notes = text_field(doc, "notes");
  r.raw = std::string(text);
  return r;
}

bool names_version(std::string_view comment, const util::Version& version) {
  const std::string v = util::to_string(version);
  // A word may start after a separator, or after a "v" that itself starts a word.
  auto starts_word = [&](std::size_t at) {
    if (at == 0 || !word_char(comment[at - 1])) return true;
    return comment[at - 1] == 'v' && (at == 1 || !word_char(comment[at - 2]));
  };
  // The word ends at a separator; "-" or "+" would go on into a pre-release or build
  // ("0.1.29-rc1", "0.1.29+debug"), another version, unless the "-" starts this
  // platform's name, as in the package's file name "orvane-0.1.29-linux-x86_64". A "."
  // goes on into another version ("0.1.29.1") only when a digit follows; otherwise it
  // starts a file name's extension ("orvane-0.1.29.AppImage").
  auto ends_word = [&](std::size_t end) {
    if (end == comment.size()) return true;
    const char c = comment[end];
    if (c == '-') {
      const std::size_t after = end + 1 + kPlatform.size();
      return comment.substr(end + 1).starts_with(kPlatform) &&
             (after == comment.size() || !alnum(comment[after]));
    }
    if (c == '.') return end + 1 == comment.size() || !digit(comment[end + 1]);
    return c != '+' && !word_char(c);
  };
  for (std::size_t at = comment.find(v); at != std::string_view::npos; at = comment.find(v, at + 1)) {
    if (starts_word(at) && ends_word(at + v.size())) return true;
  }
  return false;
}

}  // namespace orvane::update
