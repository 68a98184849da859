/*
 * Reads and writes a small encrypted map of names to texts, and serves lookups and removals from a
 * copy in memory. The first get or remove loads the file through ensure_loaded; later calls use
 * the cached map, and each remove writes that whole map back. The two file functions take no lock
 * themselves: within the class, mutex_ covers both the cache and the file work.
 */
#include "keychain/keychain.h"

#include <sys/stat.h>

#include <utility>

#include "json/value.h"
#include "json/write.h"
#include "platform/data_protection.h"
#include "summary/prompt.h"
#include "util/atomic_file.h"
#include "util/os_error.h"
#include "util/read_file.h"
#include "util/unicode.h"

namespace orvane::keychain {
namespace {

std::expected<std::filesystem::path, std::string> keys_path(const KeyFile& file) {
  auto folder = file.folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kKeysFileName;
}

}  // namespace

std::expected<KeyMap, std::string> load_keychain_file(const KeyFile& file) {
  auto path = keys_path(file);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return KeyMap{};
  auto bytes = util::read_whole_file(*path);
  if (!bytes) return std::unexpected("read " + path->string() + ": " + bytes.error());
  std::string text = *std::move(bytes);
  // The header decides the format before any parsing: a protected file without a protector is an
  // error, while plain JSON needs no protector to load.
  if (platform::protected_key_source(text)) {
    if (!file.protector) return std::unexpected("read " + path->string() + ": no data protection available");
    auto plain = file.protector->unprotect(text);
    if (!plain) return std::unexpected("read " + path->string() + ": " + plain.error());
    text = *std::move(plain);
  }
  if (!util::is_valid_utf8(text)) return std::unexpected("read " + path->string() + ": stream did not contain valid UTF-8");
  auto value = json::parse_value(text);
  if (!value) return std::unexpected("parse keys file: " + value.error());
  if (!value->is_object()) return std::unexpected(std::string("parse keys file: invalid type: expected a map"));
  KeyMap keys;
  // One member that is not a string fails the whole load. A partial map must not get through,
  // because the next remove would save it and lose the members left out.
  for (const auto& [name, member] : value->items()) {
    if (!member.is_string())
      return std::unexpected("parse keys file: invalid type for `" + name + "`: expected a string");
    keys.emplace(name, member.get<std::string>());
  }
  return keys;
}

std::expected<void, std::string> save_keychain_file(const KeyFile& file, const KeyMap& keys) {
  auto path = keys_path(file);
  if (!path) return std::unexpected(path.error());
  json::Value object = json::Value::object();
  for (const auto& [name, key] : keys) object[name] = key;
  const std::string plain = json::write_value(object);
  // There is no fallback to plain text: without a protector nothing is written and the existing
  // file stays as it was.
  if (!file.protector) return std::unexpected("write " + path->string() + ": no data protection available");
  auto bytes = file.protector->protect(plain);
  if (!bytes) return std::unexpected("write " + path->string() + ": " + bytes.error());
  if (auto written = util::replace_file_atomically(*path, *bytes); !written)
    return std::unexpected("write " + path->string() + ": " + util::os_error_text(written.error()));
  return {};
}

// The caller must hold mutex_. A failed load leaves keys_ unset, which is what makes the next call
// read the file again.
std::expected<void, std::string> Keychain::ensure_loaded() {
  if (keys_) return {};
  auto loaded = load_keychain_file(file_);
  if (!loaded) return std::unexpected(loaded.error());
  keys_ = *std::move(loaded);
  return {};
}

std::expected<std::optional<std::string>, std::string> Keychain::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto loaded = ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  auto it = keys_->find(name);
  if (it == keys_->end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> Keychain::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto loaded = ensure_loaded(); !loaded) return loaded;
  if (auto it = keys_->find(name); it != keys_->end()) keys_->erase(it);
  // Saves even when the name was absent, so repeating a remove whose save failed writes the file
  // again.
  return save_keychain_file(file_, *keys_);
}

std::optional<std::string> local_llm_key(Keychain& keychain, std::string_view provider) {
  auto key = keychain.get(provider);
  // Trimming only tests for blankness: " k " is returned with its spaces.
  if (!key || !*key || summary::trim_unicode(**key).empty()) return std::nullopt;
  return **key;
}

}  // namespace orvane::keychain
