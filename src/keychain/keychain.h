// The local key store: `keys-dev.json` in the roaming data folder, a JSON object that maps
// provider names to API keys, left by earlier versions. Nothing writes new keys into it;
// the start-up key move reads a key and removes it once the backend has it.
//
// A rewritten file is protected for the current user (the data-protection blob) and
// replaced atomically with mode 0600; a plain JSON file is still read. The two are told
// apart by the blob's header, so a protected file is never mistaken for JSON.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {
class DataProtector;
}

namespace orvane::keychain {

inline constexpr std::string_view kKeysFileName = "keys-dev.json";

// Every member of the file: names to texts. Members other than the providers' are kept.
using KeyMap = std::map<std::string, std::string, std::less<>>;

struct KeyFile {
  // The roaming data folder (created when missing), or its error text.
  std::function<std::expected<std::filesystem::path, std::string>()> folder;
  std::shared_ptr<platform::DataProtector> protector;
};

// The map in the file; an empty map when the file does not exist. Errors: "read {path}:
// {e}", "parse keys file: {e}", or the folder's own text.
std::expected<KeyMap, std::string> load_keychain_file(const KeyFile& file);

// Replaces the file with the map as compact JSON, protected. Errors: "write {path}: {e}"
// or the folder's own text.
std::expected<void, std::string> save_keychain_file(const KeyFile& file, const KeyMap& keys);

// The map of one key file, loaded on first use and kept for the life of the object (later
// changes to the file by anything else are not seen). The program makes one, for the
// start-up key move, the only user of the file. Thread-safe; the lock is held
// through file reads and writes, never across a network wait.
class Keychain {
 public:
  explicit Keychain(KeyFile file) : file_(std::move(file)) {}

  // A copy of the member's text, nothing when absent, or the load error (the next call
  // tries the file again).
  std::expected<std::optional<std::string>, std::string> get(std::string_view name);
  // Removes the member and saves the whole map; the name is gone from memory even when
  // the save fails. A load error removes and writes nothing.
  std::expected<void, std::string> remove(std::string_view name);

 private:
  std::expected<void, std::string> ensure_loaded();

  KeyFile file_;
  std::mutex mutex_;
  std::optional<KeyMap> keys_;
};

// The usable local key of a provider: none on a read error, when absent, or when empty or
// only white space; otherwise the text unchanged.
std::optional<std::string> local_llm_key(Keychain& keychain, std::string_view provider);

}  // namespace orvane::keychain
