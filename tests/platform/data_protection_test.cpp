/*
 * Checks that a DataProtector opens what it protected, refuses anything altered, and takes its key
 * from the right place: the Secret Service on the session bus or a private key file of 32 bytes. A
 * byte in each blob names the source of its key, and unprotect goes by that byte. Most tests turn
 * the service off and use a key file in a fresh folder. Those that need a bus start DISABLED_Run
 * in a child process, with the case and folder passed in environment variables. The last tests
 * cover where the key file and the bus address are looked for.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/private_secret_service.h"
#include "support/test_dir.h"
#include "util/base64url.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;

// The magic takes bytes 0 to 3, the version byte 4 and the key source byte 5, so the header is 6
// bytes long. The last 16 bytes of a blob are the tag.
constexpr std::size_t kSourceOffset = 5;  // after the magic and the version byte

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& p, std::string_view data) {
  // The temporary stream is closed at the end of the statement, so the data is in the file when
  // the function returns. Older content is replaced.
  std::ofstream(p, std::ios::binary) << data;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permissions, so the result compares directly with
  // values such as 0600.
  return st.st_mode & 07777;
}

// The map is moved into the returned function, which can therefore outlive the caller's argument.
// A variable set to "" is found and returned as empty, unlike a missing one, which gives nullopt;
// the path tests need both.
host::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Key-file-only protectors in a fresh folder; the key sits two folders deep so that the
// creation of the private folder is seen too.
class DataProtectionTest : public testing::Test {
 protected:
  // With the service off, the outcome does not depend on the desktop session the tests run in.
  DataProtectionOptions file_only(const fs::path& key) const {
    return {.key_file = key, .use_secret_service = false};
  }
  DataProtectionOptions file_only() const { return file_only(key_file_); }

  // Must stay above key_file_, whose initial value is built from it; members are initialised in
  // the order they are declared.
  test::TestDir dir_;
  fs::path key_file_ = dir_ / "config" / "com.orvane.app" / "data-protection.key";
};

TEST_F(DataProtectionTest, RoundTripsAndEachBlobIsFresh) {
  DataProtector p(file_only());
  const std::string session = R"({"id_token":"a.b.c","refresh_token":"r","user_id":"u"})";
  // Covers ordinary text, nothing at all, and binary data. The last needs its length of 9 given,
  // because it starts with a NUL byte.
  for (std::string_view plain :
       {std::string_view(session), std::string_view(""), std::string_view("\0\xff binary", 9)}) {
    auto a = p.protect(plain);
    auto b = p.protect(plain);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    // A session stored as plain JSON starts with a brace, so the first byte is enough to tell it
    // from protected data.
    EXPECT_NE(a->front(), '{');
    EXPECT_NE(*a, *b) << "the nonce must be new for every protect";
    EXPECT_EQ(a->find(session), std::string::npos) << "plain text leaked into the blob";
    EXPECT_EQ(protected_key_source(*a), KeySource::key_file);
    EXPECT_EQ(p.unprotect(*a), std::string(plain));
    EXPECT_EQ(p.unprotect(*b), std::string(plain));
  }
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndReusedByTheNextProtector) {
  std::string blob;
  {
    // The first protector is gone before the second is made, so the second has only the key file
    // to work from.
    DataProtector first(file_only());
    auto protected_ = first.protect("secret");
    ASSERT_TRUE(protected_.has_value()) << protected_.error();
    blob = *protected_;
  }
  ASSERT_EQ(fs::file_size(key_file_), 32u);
  EXPECT_EQ(mode_of(key_file_), 0600u);
  // Both folders were missing before the first protect, so both modes are those the protector gave
  // them.
  EXPECT_EQ(mode_of(key_file_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_file_.parent_path().parent_path()), 0700u);
  // Only the key and its lock remain; no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(key_file_.parent_path())) {
    names.push_back(e.path().filename());
  }
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data-protection.key", "data-protection.key.lock"}));

  const std::string key = read_bytes(key_file_);
  DataProtector second(file_only());
  EXPECT_EQ(second.unprotect(blob), "secret");
  // Protecting is the step that may create a key, so it is the one that could replace an existing
  // key by mistake.
  ASSERT_TRUE(second.protect("more").has_value());
  EXPECT_EQ(read_bytes(key_file_), key) << "the key must never be replaced";
}

TEST_F(DataProtectionTest, EveryAlteredOrTruncatedBlobIsRefused) {
  DataProtector p(file_only());
  auto blob = p.protect("the session");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // Goes through header, encrypted data and tag alike, flipping the lowest and then the highest
  // bit of each byte. No byte may be ignored by unprotect, or its change would go unnoticed.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string bad = *blob;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      auto r = p.unprotect(bad);
      EXPECT_FALSE(r.has_value()) << "byte " << i << " altered and still accepted";
    }
  }
  // Tries each shorter length from 0 up to one byte less than the whole.
  for (std::size_t n = 0; n < blob->size(); ++n) {
    auto r = p.unprotect(blob->substr(0, n));
    EXPECT_FALSE(r.has_value()) << "truncated to " << n << " bytes and still accepted";
  }
  // Extra bytes at the end are refused too, not skipped.
  EXPECT_FALSE(p.unprotect(*blob + "x").has_value());
}

TEST_F(DataProtectionTest, ErrorsSayWhatIsWrongAndNothingMore) {
  DataProtector p(file_only());
  auto blob = p.protect("the session");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // Works on a copy, so each row differs from the good blob in one byte only.
  auto with_byte = [&](std::size_t at, char value) {
    std::string b = *blob;
    b[at] = value;
    return b;
  };
  std::string tampered = *blob;
  // Byte 20 lies behind the header, where no format check applies. Only the tag shows the change,
  // and it cannot tell damage from a wrong key, hence the shared message.
  tampered[20] ^= 0x10;
  const struct {
    std::string name;
    std::string blob;
    std::string error;
  } cases[] = {
      {"plain json", R"({"id_token":"x"})", "not protected data"},
      {"empty", "", "not protected data"},
      {"magic only", blob->substr(0, 4), "protected data truncated"},
      {"header only", blob->substr(0, 6), "protected data truncated"},
      {"no tag", blob->substr(0, blob->size() - 16), "protected data truncated"},
      {"other version", with_byte(4, 2), "unsupported protection version 2"},
      {"unknown source", with_byte(kSourceOffset, 7), "unknown key source 7"},
      {"altered ciphertext", tampered, "wrong key or damaged data"},
  };
  for (const auto& c : cases) {
    auto r = p.unprotect(c.blob);
    // Reading error() of a result that holds a value is undefined, so the test stops first.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(DataProtectionTest, AnotherUsersKeyFileCannotOpenTheBlob) {
  auto blob = DataProtector(file_only()).protect("mine");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // The second protector needs a key of its own before it tries the blob. Without one the error
  // would be the missing key file, as in the next test, and not the mismatch wanted here.
  DataProtector foreign(file_only(dir_ / "other" / "data-protection.key"));
  ASSERT_TRUE(foreign.protect("theirs").has_value());  // creates the foreign key
  auto r = foreign.unprotect(*blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "wrong key or damaged data");
}

// A new key could not open an existing blob, so unprotect reports the missing file and leaves the
// disk as it was.
TEST_F(DataProtectionTest, UnprotectNeverCreatesAKey) {
  auto blob = DataProtector(file_only()).protect("x");
  ASSERT_TRUE(blob.has_value());
  const fs::path missing = dir_ / "nowhere" / "data-protection.key";
  auto r = DataProtector(file_only(missing)).unprotect(*blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "key file " + missing.string() + " is missing");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DataProtectionTest, WrongSizeKeyFileIsRefusedAndLeftAlone) {
  fs::create_directories(key_file_.parent_path());
  // An empty file, and one byte to either side of the right size of 32.
  for (const std::string& content : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    write_bytes(key_file_, content);
    // A new protector each round, so that no key held from an earlier round can hide the file's
    // present state.
    DataProtector p(file_only());
    auto r = p.protect("x");
    ASSERT_FALSE(r.has_value()) << content.size();
    EXPECT_EQ(r.error(), "key file " + key_file_.string() + " has " +
                             std::to_string(content.size()) +
                             " bytes, expected 32; it is left as it is");
    // The bytes must survive the refusal: writing a new key over them would end any chance of
    // opening older blobs.
    EXPECT_EQ(read_bytes(key_file_), content);
  }
  // A folder where the key should be is no key either.
  fs::remove(key_file_);
  fs::create_directory(key_file_);
  auto r = DataProtector(file_only()).protect("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "key file " + key_file_.string() + " is not a regular file");
}

TEST_F(DataProtectionTest, ErrorTextsNeverCarryTheKeyOrThePlainText) {
  DataProtector p(file_only());
  auto blob = p.protect("hunter2-session");
  ASSERT_TRUE(blob.has_value());
  const std::string key = read_bytes(key_file_);
  std::string bad = *blob;
  // The last byte belongs to the tag, so the failure comes only once the key has been loaded, when
  // its bytes could slip into a message.
  bad.back() ^= 1;
  auto r = p.unprotect(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
  // Also fails if the key was read as empty, since an empty string is found at position 0 of any
  // text.
  EXPECT_EQ(r.error().find(key), std::string::npos);
  EXPECT_EQ(r.error().find(util::base64url_encode(key)), std::string::npos);
}

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::string> errors(kThreads);
  // Holds the threads until all eight have a protector, so that they meet the missing key file at
  // about the same moment.
  std::latch start(kThreads);
  {
    // Leaving this block joins the threads, so the results below are complete when they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied because the loop goes on changing it. Each thread writes only to its
      // own slot of the shared vectors, so they need no lock.
      threads.emplace_back([&, i] {
        DataProtector own(file_only());  // each its own cache, lock descriptor and race
        start.arrive_and_wait();
        auto r = own.protect("payload " + std::to_string(i));
        if (r)
          blobs[i] = *r;
        else
          errors[i] = r.error();
      });
    }
  }
  DataProtector reader(file_only());
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    // One reader has one key from the file. If two threads had each kept a key of their own, some
    // of the eight blobs would not open.
    EXPECT_EQ(reader.unprotect(blobs[i]), "payload " + std::to_string(i)) << i;
  }
  EXPECT_EQ(fs::file_size(key_file_), 32u);
}

TEST_F(DataProtectionTest, OneProtectorIsSafeAcrossThreads) {
  // Unlike the test before, all threads share one object, so its first loading of the key is raced
  // for as well.
  DataProtector shared(file_only());
  std::latch start(4);
  std::vector<std::string> failures(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          const std::string text = std::to_string(t) + ":" + std::to_string(i);
          auto blob = shared.protect(text);
          // The blob is read only if protect succeeded, and an error from unprotect compares
          // unequal to the text. Each thread records the last text that failed.
          if (!blob || shared.unprotect(*blob) != text) failures[t] = text;
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// ---- key source selection ------------------------------------------------------------

TEST_F(DataProtectionTest, ABlobOfTheSecretServiceNeedsTheSecretService) {
  DataProtector p(file_only());
  auto blob = p.protect("x");
  ASSERT_TRUE(blob.has_value());
  // Same bytes, but claiming the other key source: the key file is not tried for it.
  std::string other = *blob;
  // The data is still encrypted with the key file's key and would open with it, so the refusal
  // comes from the source byte alone.
  other[kSourceOffset] = static_cast<char>(KeySource::secret_service);
  auto r = p.unprotect(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "key from the Secret Service: the Secret Service is turned off");
}

// The Secret Service is reached over the process's session bus, so these cases run in a
// child process (DataProtectionChild.DISABLED_Run) whose environment names a private bus, or none.
class DataProtectionSessionTest : public testing::Test {
 protected:
  // Runs the child case `mode` and expects it to pass (not merely to exit 0 by skipping).
  void run_child(const std::string& mode, std::vector<std::string> env) {
    // The environment is a copy, so adding to it leaves the caller's list alone.
    env.push_back("ORVANE_DP_CHILD=" + mode);
    env.push_back("ORVANE_DP_CHILD_DIR=" + (dir_ / "child").string());
    const test::ChildResult r = test::run_test_in_child(
        "DataProtectionChild.DISABLED_Run", env, dir_ / "child.log", std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
  }
  test::TestDir dir_;
};

TEST_F(DataProtectionSessionTest, WithoutASessionBusTheKeyFileIsUsed) {
  const fs::path runtime = dir_ / "runtime";  // no bus socket in it
  fs::create_directories(runtime);
  // Names no bus address, and the runtime folder has no socket, so the child finds no bus to ask.
  run_child("no-bus", {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(),
                       "XDG_RUNTIME_DIR=" + runtime.string()});
}

TEST_F(DataProtectionSessionTest, ABusWithoutSecretServiceFallsBackToTheKeyFile) {
  if (!test::PrivateSecretService::dbus_available()) GTEST_SKIP() << "dbus-daemon not installed";
  test::PrivateSecretService bus(dir_ / "bus");
  auto started = bus.start_bus();
  ASSERT_TRUE(started.has_value()) << started.error();
  // The bus answers here, but nothing on it offers the Secret Service, which is a different
  // failure from having no bus.
  run_child("no-service", bus.daemon_env());
}

TEST_F(DataProtectionSessionTest, RealSecretServiceHoldsTheKey) {
  if (!test::PrivateSecretService::dbus_available() ||
      !test::PrivateSecretService::keyring_available()) {
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon not installed";
  }
  // Lives until the end of the test, so the service is there for as long as the child runs.
  test::PrivateSecretService service(dir_ / "bus");
  auto started = service.start_bus();
  ASSERT_TRUE(started.has_value()) << started.error();
  started = service.start_keyring();
  ASSERT_TRUE(started.has_value()) << started.error();
  run_child("keyring", service.daemon_env());
}

TEST_F(DataProtectionSessionTest, AStuckSecretServiceDelaysButNeverHangs) {
  if (!test::PrivateSecretService::dbus_available() ||
      !test::PrivateSecretService::keyring_available()) {
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon not installed";
  }
  test::PrivateSecretService service(dir_ / "bus");
  auto started = service.start_bus();
  ASSERT_TRUE(started.has_value()) << started.error();
  started = service.start_keyring();
  ASSERT_TRUE(started.has_value()) << started.error();
  // Frozen only after it has started, so the service is present on the bus but never replies. The
  // child must then give up by its own time limit.
  service.freeze_keyring();
  run_child("stuck", service.daemon_env());
}

// The child side of DataProtectionSessionTest: disabled, so only the parent starts it.
TEST(DataProtectionChild, DISABLED_Run) {
  const char* mode_var = std::getenv("ORVANE_DP_CHILD");
  const char* dir_var = std::getenv("ORVANE_DP_CHILD_DIR");
  // Checked before the values are used, since a std::string must not be made from a null pointer.
  // A run without the parent skips here.
  if (mode_var == nullptr || dir_var == nullptr) {
    GTEST_SKIP() << "runs only as the child process of DataProtectionSessionTest";
  }
  const std::string mode = mode_var;
  const fs::path key_file = fs::path(dir_var) / "com.orvane.app" / "data-protection.key";
  // A frozen service answers nothing: the deadline ends the wait.
  const DataProtectionOptions options{
      .key_file = key_file,
      .secret_service_timeout =
          mode == "stuck" ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000)};

  // These three cases differ in why the service cannot be used, but all must end with a working
  // blob made with the key file.
  if (mode == "no-bus" || mode == "no-service" || mode == "stuck") {
    DataProtector p(options);
    // Capturing starts before protect, the first call that looks for the service, so its log line
    // is not missed.
    testing::internal::CaptureStderr();
    auto blob = p.protect("x");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(blob.has_value()) << blob.error();
    EXPECT_EQ(protected_key_source(*blob), KeySource::key_file);
    EXPECT_EQ(p.unprotect(*blob), "x");
    EXPECT_TRUE(fs::exists(key_file));
    // Only a bus that is there but fails is worth a log line; no bus is the normal case.
    const bool logged =
        log.find("[data-protection] Secret Service unavailable") != std::string::npos;
    EXPECT_EQ(logged, mode != "no-bus") << log;
    return;
  }
  // A misspelt mode fails here instead of passing without having checked anything.
  ASSERT_EQ(mode, "keyring");

  // Concurrent first uses, each with its own cache, agree on one key in the service.
  constexpr int kThreads = 4;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::string> errors(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread has its own protector and must find or create the key in the service by
        // itself, so they race in the service and not in shared memory.
        DataProtector own(options);
        start.arrive_and_wait();
        auto r = own.protect("payload " + std::to_string(i));
        if (r)
          blobs[i] = *r;
        else
          errors[i] = r.error();
      });
    }
  }
  DataProtector reader(options);  // a new cache: the key comes from the service
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    EXPECT_EQ(protected_key_source(blobs[i]), KeySource::secret_service) << i;
    EXPECT_EQ(reader.unprotect(blobs[i]), "payload " + std::to_string(i)) << i;
  }
  EXPECT_FALSE(fs::exists(key_file)) << "no key file while the Secret Service answers";

  // Without the service the blob cannot be opened, and the key file takes over for new ones.
  DataProtector offline({.key_file = key_file, .use_secret_service = false});
  // The blob's source byte asks for the service, and the key file is no substitute for it.
  auto r = offline.unprotect(blobs[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "key from the Secret Service: the Secret Service is turned off");
  auto local = offline.protect("z");
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(protected_key_source(*local), KeySource::key_file);
  // The reader already holds the service's key, yet for this blob it follows the source byte to
  // the key file that was created a moment ago.
  EXPECT_EQ(reader.unprotect(*local), "z") << "a protector reads both kinds of blob";
}

// ---- locations -----------------------------------------------------------------------

TEST(DataProtectionPaths, DefaultKeyFile) {
  // XDG_CONFIG_HOME counts only as an absolute path; empty or relative, such as "rel", it gives
  // way to .config under HOME. When it is usable, HOME may be missing. An empty HOME is treated as
  // unset.
  const struct {
    std::map<std::string, std::string> env;
    std::expected<fs::path, std::string> want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}},
       fs::path("/cfg/com.orvane.app/data-protection.key")},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       fs::path("/h/.config/com.orvane.app/data-protection.key")},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
       fs::path("/h/.config/com.orvane.app/data-protection.key")},
      {{{"HOME", "/h"}}, fs::path("/h/.config/com.orvane.app/data-protection.key")},
      {{{"XDG_CONFIG_HOME", "/cfg"}}, fs::path("/cfg/com.orvane.app/data-protection.key")},
      {{{"HOME", ""}}, std::unexpected("HOME not set")},
      {{}, std::unexpected("HOME not set")},
  };
  for (const auto& c : cases) EXPECT_EQ(default_key_file(env_of(c.env)), c.want);
}

TEST(DataProtectionPaths, SessionBusAddressNeverAutolaunches) {
  test::TestDir dir;
  const fs::path with_bus = dir / "run";
  fs::create_directories(with_bus);
  const fs::path socket_path = with_bus / "bus";
  // Binding is enough to create the socket file. Nothing listens on it, so the address expected
  // below depends on the file being a socket and not on a connection.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure was zeroed and the last byte is left out of the copy, so the path always ends in
  // a NUL.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Has the right name but is a regular file, so it must not be taken for a bus.
  const fs::path plain_file_dir = dir / "plain";
  fs::create_directories(plain_file_dir);
  write_bytes(plain_file_dir / "bus", "not a socket");

  // A set address wins over the runtime folder, and an empty one counts as unset. An autolaunch
  // entry, which lets the D-Bus library start a bus by itself, rules out the whole list, even
  // behind a usable "unix:path=/x".
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}, {"XDG_RUNTIME_DIR", with_bus}},
       "unix:path=/x"},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", with_bus}},
       "unix:path=" + socket_path.string()},
      {{{"XDG_RUNTIME_DIR", with_bus}}, "unix:path=" + socket_path.string()},
      {{{"XDG_RUNTIME_DIR", plain_file_dir}}, std::nullopt},
      {{{"XDG_RUNTIME_DIR", (dir / "missing").string()}}, std::nullopt},
      {{{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}, std::nullopt},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x;autolaunch:scope=y"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_bus_address(env_of(c.env)), c.want);
  }
  ::close(s);
}

}  // namespace
}  // namespace orvane::platform
