/*
 * Seals byte strings with AES-256-GCM under a per-user key and opens them again, fetching or
 * creating that key on first use. protect picks the key source, Secret Service before key file,
 * and seal writes the choice into the header; unprotect reads it back there and fetches that key
 * without creating one. Fetched keys are cached in the DataProtector under its mutex, while the
 * cipher work runs outside it on a ScopedKey copy. Creation of either kind goes through
 * CreationLock and looks again once the lock is held, so two first uses settle on one key.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>

#include "util/base64url.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/random.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// ---- layout --------------------------------------------------------------------------

constexpr std::string_view kMagic = "ORVP";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 2;  // magic, version, key source
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 4 + 2 + 12 + 16 = 34 bytes, the size of a blob with no ciphertext. A 100-byte plain text gives
// 134 bytes, with the nonce at offset 6, the ciphertext at 18 and the tag at 118.
constexpr std::size_t kMinBlobSize = kHeaderSize + kNonceSize + kTagSize;


// "key file <path>: <what>", the form of every key file error.
std::string key_file_error(const fs::path& file, std::string_view what) {
  return "key file " + file.string() + ": " + std::string(what);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::expected<std::string, std::string> seal(const DataKey& key, KeySource source,
                                             std::string_view plain) {
  // EVP_EncryptUpdate takes its length as an int. The limit is 2147483647 - 34 = 2147483613 bytes,
  // which keeps the whole blob within INT32_MAX too.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - kMinBlobSize) {
    return std::unexpected("data too large to protect");
  }
  std::string out;
  out.resize(kMinBlobSize + plain.size());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, kMagic.data(), kMagic.size());
  o[kMagic.size()] = kVersion;
  o[kMagic.size() + 1] = static_cast<std::uint8_t>(source);
  unsigned char* nonce = o + kHeaderSize;
  // A fresh nonce for each blob is essential: the key is long-lived, and GCM loses both secrecy
  // and authenticity when a nonce repeats under one key.
  util::fill_random(std::span<std::uint8_t>(nonce, kNonceSize));
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();

  CipherCtx c;
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, then key and nonce. The
  // update with a null output feeds the six header bytes as associated data, which must come
  // before the plain text, and the tag exists only after the final call.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, o, kHeaderSize) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return std::unexpected("encryption failed");
  }
  return out;
}

// Needs a blob of at least kMinBlobSize bytes, which unprotect checks first; with 33 bytes the
// subtraction for cipher_size would wrap round to a huge value. The header is not parsed here,
// only authenticated.
std::expected<std::string, std::string> open_sealed(const DataKey& key, std::string_view blob) {
  const auto* b = bytes(blob);
  const unsigned char* nonce = b + kHeaderSize;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = blob.size() - kMinBlobSize;
  // The tag is only read by OpenSSL, but its control call takes a mutable pointer.
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), cipher + cipher_size, kTagSize);

  std::string plain(cipher_size, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, b, kHeaderSize) != 1 ||
      EVP_DecryptUpdate(c.ctx, p, &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected("decryption failed");
  }
  // Only this call compares the tag. The bytes in plain are decrypted but unverified until then,
  // so a failure wipes them and returns none; a changed version or key source byte fails here as
  // well, since the header is authenticated.
  if (EVP_DecryptFinal_ex(c.ctx, p + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected("wrong key or damaged data");
  }
  return plain;
}

// A key copied out of the cache, wiped when it goes out of scope.
struct ScopedKey {
  DataKey key{};
  ~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// ---- key file ------------------------------------------------------------------------

using util::Fd;

// The key in `file`, nothing when the file does not exist, or an error (a file of any
// other size than 32 bytes is one: it is never replaced, as that would orphan every blob).
std::expected<std::optional<DataKey>, std::string> read_key_file(const fs::path& file) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    // Only a missing file may lead to a new key. Any other failure, such as a permission error, is
    // reported, so key_file_key does not go on to create one.
    if (errno == ENOENT) return std::optional<DataKey>{};
    return std::unexpected(key_file_error(file, util::error_message(errno)));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    return std::unexpected(key_file_error(file, util::error_message(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("key file " + file.string() + " is not a regular file");
  }
  if (st.st_size != static_cast<off_t>(DataKey{}.size())) {
    return std::unexpected("key file " + file.string() + " has " + std::to_string(st.st_size) +
                           " bytes, expected 32; it is left as it is");
  }
  DataKey key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(
          key_file_error(file, n < 0 ? util::error_message(errno) : "unexpected end of file"));
    }
    got += static_cast<std::size_t>(n);
  }
  return std::optional<DataKey>(key);
}

// An exclusive flock on `<file>.lock` in the key's folder, held while a key is created so
// that concurrent first uses (threads or processes) agree on one key. The folder is
// created (0700) when missing.
class CreationLock {
 public:
  // flock belongs to the open file description, and each call opens the lock file anew, so two
  // threads of one process exclude each other just as two processes do. The lock file stays on
  // disk: unlinking it could let a newcomer lock a new file while the old one is still held.
  static std::expected<CreationLock, std::string> take(const fs::path& key_file) {
    if (key_file.empty()) return std::unexpected("no key file configured");
    const fs::path dir = key_file.parent_path();
    if (auto made = host::create_private_dirs(dir); !made) {
      return std::unexpected("key folder " + dir.string() + ": " + made.error());
    }
    const fs::path lock_path = fs::path(key_file) += ".lock";
    CreationLock lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd_ < 0) {
      return std::unexpected("key lock " + lock_path.string() + ": " + util::error_message(errno));
    }
    while (::flock(lock.fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        return std::unexpected("key lock " + lock_path.string() + ": " + util::error_message(errno));
      }
    }
    return lock;
  }
  // Returning the lock inside std::expected moves it. The source is left with -1, so its
  // destructor does not close the descriptor and drop the flock early.
  CreationLock(CreationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CreationLock& operator=(CreationLock&&) = delete;
  ~CreationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  explicit CreationLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes a new key as `file`: a private temporary file in the same folder, flushed, then
// hard-linked into place (which never replaces an existing file) and removed.
std::expected<void, std::string> store_key_file(const fs::path& file, const DataKey& key) {
  const fs::path dir = file.parent_path();
  std::array<std::uint8_t, 6> salt;
  util::fill_random(salt);
  std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : salt) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  const fs::path tmp = fs::path(file) += suffix;

  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(key_file_error(file, util::error_message(err)));
  };
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.fd < 0) {
      return std::unexpected(key_file_error(file, util::error_message(errno)));
    }
    // The mode given to open is cut down by the umask, so fchmod sets 0600 exactly. The fsync
    // comes before the link so that the final name does not appear ahead of the key's bytes on
    // disk.
    if (::fchmod(f.fd, 0600) != 0 || !util::write_all(f.fd, key.data(), key.size()) ||
        ::fsync(f.fd) != 0) {
      return fail(errno);
    }
    // Taken out of f so that the descriptor is closed once, here, where a late write error can
    // still be seen.
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return fail(errno);
  }
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(err);  // never replace a key
    // A file system without hard links: we hold the creation lock and saw no key file,
    // so a rename is just as safe here.
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
  }
  ::unlink(tmp.c_str());
  // Flushes the folder entry, so the new name survives a crash too. Failure is ignored, as the key
  // is already in place.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

// ---- Secret Service ------------------------------------------------------------------

const SecretSchema* key_schema() {
  // The schema name and the purpose attribute together identify the item. Changing either would
  // make lookup miss the stored key, and blobs sealed with it could no longer be opened.
  static const SecretSchema schema = {
      "com.orvane.app.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

constexpr const char* kPurpose = "session-key";
constexpr const char* kItemLabel = "Orvane data protection key";

template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* v) : p(v) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
};

// Owns the error a GLib call fills in. GLib expects the pointer to be null on entry, so each call
// that can fail gets a GErrorPtr of its own.
struct GErrorPtr {
  GError* e = nullptr;
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (e != nullptr) g_error_free(e);
  }
  std::string text() const { return e != nullptr ? e->message : "unknown error"; }
};

// Cancels the given cancellable when the time runs out, which ends any pending D-Bus call
// or prompt of libsecret with an error.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate is constantly false, so the wait ends by time-out or by stop, and a
          // spurious wakeup does not count as either. The stop test keeps a session that finished
          // in time from being cancelled.
          if (!cv_.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last, so it starts after the members it uses
};

// One conversation with the Secret Service on the session bus, bounded by a deadline.
class SecretServiceSession {
 public:
  static std::expected<std::unique_ptr<SecretServiceSession>, std::string> open(
      std::chrono::milliseconds timeout) {
    // The deadline starts with the constructor, before the connection, and covers the session's
    // whole life. With 25000 ms, a connection that takes 5 s leaves 20 s for lookup, prompt, store
    // and read-back together.
    auto s = std::unique_ptr<SecretServiceSession>(new SecretServiceSession(timeout));
    GErrorPtr err;
    s->service_.p = secret_service_get_sync(SECRET_SERVICE_NONE, s->cancellable_.p, &err.e);
    if (s->service_.p == nullptr) return std::unexpected("connect: " + err.text());
    return s;
  }

  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;
  ~SecretServiceSession() = default;

  // The stored key, nothing when there is none, or an error (also for a stored value that
  // is not a key: it is left alone).
  std::expected<std::optional<DataKey>, std::string> lookup() {
    GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
    GErrorPtr err;
    SecretValue* value =
        secret_service_lookup_sync(service_.p, key_schema(), attrs, cancellable_.p, &err.e);
    g_hash_table_unref(attrs);
    // The error is tested before the value, because null without an error simply means that no
    // item matches.
    if (err.e != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected("lookup: " + err.text());
    }
    if (value == nullptr) return std::optional<DataKey>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::optional<std::string> decoded =
        util::base64url_decode(std::string_view(data, static_cast<std::size_t>(length)));
    secret_value_unref(value);
    if (!decoded || decoded->size() != DataKey{}.size()) {
      if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
      return std::unexpected("the stored key is not a 32-byte key; it is left as it is");
    }
    DataKey key{};
    std::memcpy(key.data(), decoded->data(), key.size());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::optional<DataKey>(key);
  }

  // An item with the same attributes is overwritten, so the caller must hold the CreationLock and
  // have looked again first; otherwise a key already in use could be lost.
  std::expected<void, std::string> store(const DataKey& key) {
    std::string text = util::base64url_encode(std::span<const std::uint8_t>(key));
    SecretValue* value =
        secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    OPENSSL_cleanse(text.data(), text.size());
    GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
    GErrorPtr err;
    const gboolean ok =
        secret_service_store_sync(service_.p, key_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                  kItemLabel, value, cancellable_.p, &err.e);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!ok) return std::unexpected("store: " + err.text());
    return {};
  }

 private:
  explicit SecretServiceSession(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), deadline_(cancellable_.p, timeout) {}

  // The order of the members matters. deadline_ is given cancellable_ when constructed, and
  // destruction runs backwards: the service reference goes first, then the timer thread is joined,
  // and only then is the cancellable released.
  GObjectPtr<GCancellable> cancellable_;
  Deadline deadline_;
  GObjectPtr<SecretService> service_;
};

bool is_unix_socket(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// ---- DataProtector -------------------------------------------------------------------

DataProtector::DataProtector(DataProtectionOptions options)
    : options_(std::move(options)),
      bus_known_(options_.use_secret_service &&
                 session_bus_address(host::process_env()).has_value()) {}

DataProtector::~DataProtector() {
  if (service_key_) OPENSSL_cleanse(service_key_->data(), service_key_->size());
  if (file_key_) OPENSSL_cleanse(file_key_->data(), file_key_->size());
}

// Called with mutex_ held, as it reads and fills service_key_. With create false, a missing key is
// an error: unprotect asks that way, because a newly made key could not open a blob that already
// exists.
std::expected<DataKey, std::string> DataProtector::secret_service_key(bool create) {
  if (service_key_) return *service_key_;
  if (!options_.use_secret_service) return std::unexpected("the Secret Service is turned off");
  if (!bus_known_) return std::unexpected("no session bus");
  auto session = SecretServiceSession::open(options_.secret_service_timeout);
  if (!session) return std::unexpected(session.error());
  auto found = (*session)->lookup();
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (!create) return std::unexpected("no key in the Secret Service");
    // Serialised with other first uses; the key is read back so that what we use is what
    // the service will hand out later.
    auto lock = CreationLock::take(options_.key_file);
    // The lock file sits beside the key file, so with an empty key_file path creation fails here
    // even though the key itself would go to the Secret Service.
    if (!lock) return std::unexpected(lock.error());
    found = (*session)->lookup();
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      ScopedKey fresh;
      util::fill_random(fresh.key);
      if (auto stored = (*session)->store(fresh.key); !stored) {
        return std::unexpected(stored.error());
      }
      found = (*session)->lookup();
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected("the stored key cannot be read back");
    }
  }
  service_key_ = **found;
  OPENSSL_cleanse(found->value().data(), found->value().size());
  return *service_key_;
}

// Follows the same rules about mutex_ and create as secret_service_key. The first read takes no
// file lock; only a missing file leads to CreationLock and a second read.
std::expected<DataKey, std::string> DataProtector::key_file_key(bool create) {
  if (file_key_) return *file_key_;
  const fs::path& file = options_.key_file;
  if (file.empty()) return std::unexpected("no key file configured");
  auto found = read_key_file(file);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (!create) return std::unexpected("key file " + file.string() + " is missing");
    auto lock = CreationLock::take(file);
    if (!lock) return std::unexpected(lock.error());
    found = read_key_file(file);  // another process may have made it while we waited
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      ScopedKey fresh;
      util::fill_random(fresh.key);
      if (auto stored = store_key_file(file, fresh.key); !stored) {
        // A writer that ignored the lock may have won the race: its key is the one.
        auto theirs = read_key_file(file);
        if (!theirs || !*theirs) return std::unexpected(stored.error());
        found = std::move(theirs);
      } else {
        found = std::optional<DataKey>(fresh.key);
      }
    }
  }
  file_key_ = **found;
  OPENSSL_cleanse(found->value().data(), found->value().size());
  return *file_key_;
}

// Fetches or creates the key under the mutex and seals after releasing it, so large inputs do not
// hold up other threads. If both sources fail, the caller gets the key file's error.
std::expected<std::string, std::string> DataProtector::protect(std::string_view plain) {
  ScopedKey key;
  KeySource source = KeySource::key_file;
  {
    std::lock_guard lock(mutex_);
    bool have = false;
    if (options_.use_secret_service && !service_failed_) {
      if (auto k = secret_service_key(true)) {
        key.key = *k;
        source = KeySource::secret_service;
        have = true;
      } else {
        // Set for the life of the object, so later calls go straight to the key file and do not
        // wait out the time limit again.
        service_failed_ = true;
        if (bus_known_) {
          util::log_line("[data-protection] Secret Service unavailable (" + k.error() +
                         "), using the key file");
        }
      }
    }
    if (!have) {
      auto k = key_file_key(true);
      if (!k) return std::unexpected(k.error());
      key.key = *k;
    }
  }
  return seal(key.key, source, plain);
}

// Checks the unencrypted header before fetching a key, so foreign or cut data costs no D-Bus call
// or prompt. "ORV" is reported as not protected, "ORVP" alone as truncated, and a valid six-byte
// header without the remaining 28 bytes as truncated too.
std::expected<std::string, std::string> DataProtector::unprotect(std::string_view blob) {
  if (blob.size() < kMagic.size() || blob.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected("not protected data");
  }
  if (blob.size() < kHeaderSize) return std::unexpected("protected data truncated");
  const auto version = static_cast<std::uint8_t>(blob[kMagic.size()]);
  if (version != kVersion) {
    return std::unexpected("unsupported protection version " + std::to_string(version));
  }
  const auto source = static_cast<std::uint8_t>(blob[kMagic.size() + 1]);
  if (source != static_cast<std::uint8_t>(KeySource::secret_service) &&
      source != static_cast<std::uint8_t>(KeySource::key_file)) {
    return std::unexpected("unknown key source " + std::to_string(source));
  }
  if (blob.size() < kMinBlobSize) return std::unexpected("protected data truncated");

  ScopedKey key;
  {
    std::lock_guard lock(mutex_);
    const bool from_service = source == static_cast<std::uint8_t>(KeySource::secret_service);
    // There is no fallback to the other source: its key is a different one and could only fail the
    // tag check.
    auto k = from_service ? secret_service_key(false) : key_file_key(false);
    if (!k) {
      return std::unexpected(from_service ? "key from the Secret Service: " + k.error()
                                          : k.error());
    }
    key.key = *k;
  }
  return open_sealed(key.key, blob);
}

// ---- free functions ------------------------------------------------------------------

std::optional<KeySource> protected_key_source(std::string_view blob) {
  // Reads the header alone: no key is fetched and no tag is checked, so a result does not prove
  // that the blob can be opened. The size test comes first and keeps the indexes 4 and 5 in range.
  if (blob.size() < kMinBlobSize || blob.substr(0, kMagic.size()) != kMagic ||
      static_cast<std::uint8_t>(blob[kMagic.size()]) != kVersion) {
    return std::nullopt;
  }
  const auto source = static_cast<std::uint8_t>(blob[kMagic.size() + 1]);
  if (source == static_cast<std::uint8_t>(KeySource::secret_service)) {
    return KeySource::secret_service;
  }
  if (source == static_cast<std::uint8_t>(KeySource::key_file)) return KeySource::key_file;
  return std::nullopt;
}

std::optional<std::string> session_bus_address(const host::EnvLookup& env) {
  if (auto addr = env("DBUS_SESSION_BUS_ADDRESS"); addr && !addr->empty()) {
    // An address is a ';'-separated list; any autolaunch entry could start a bus.
    std::string_view rest = *addr;
    // For "unix:path=/run/a;autolaunch:" the first pass finds ';' at 16 and drops 17 characters;
    // the second sees the autolaunch entry and returns nothing, without trying XDG_RUNTIME_DIR. A
    // trailing ';' leaves rest empty and ends the loop.
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      if (rest.substr(0, end).starts_with("autolaunch:")) return std::nullopt;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return addr;
  }
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const fs::path bus = fs::path(*runtime) / "bus";
    if (bus.is_absolute() && is_unix_socket(bus)) return "unix:path=" + bus.string();
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> default_key_file(const host::EnvLookup& env) {
  // With XDG_CONFIG_HOME=conf and HOME=/home/u the relative value is passed over and the path
  // starts with /home/u/.config. HOME is not consulted when the first variable is usable, so it
  // may then be unset.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / host::kAppIdentifier / kDataProtectionKeyFileName;
  }
  auto home = env("HOME");
  if (!home || home->empty()) return std::unexpected("HOME not set");
  return fs::path(*home) / ".config" / host::kAppIdentifier / kDataProtectionKeyFileName;
}

std::expected<fs::path, std::string> default_key_file() {
  return default_key_file(host::process_env());
}

}  // namespace orvane::platform
