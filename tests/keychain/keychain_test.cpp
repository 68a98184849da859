/*
 * Tests the move of locally stored provider keys to the server. Each KeyMove test writes a key
 * file and perhaps a provider choice, prepares replies on the fake server, calls run_move, and
 * then looks at the requests, the captured log and the files left on disk. A key leaves the file
 * once the server has taken it or called it unusable; another failure keeps everything for the
 * next start. The last tests cover the key file format and what Keychain holds in memory.
 */
#include "keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "auth/auth_fixture.h"
#include "keychain/key_move.h"
#include "platform/data_protection.h"
#include "util/read_file.h"

namespace orvane::keychain {
namespace {

using fakes::FakeReply;

constexpr const char* kOpenAi = "/backend/v1/me/llm/keys/openai";
constexpr const char* kGemini = "/backend/v1/me/llm/keys/gemini";
constexpr const char* kSettings = "/backend/v1/me/llm";

// AuthFixture is a base, so `dir` and `session` are ready before the members below are initialised
// from them.
struct KeyMove : test::AuthFixture, ::testing::Test {
  // The folder is given as a function that captures this fixture, so `file` and its copies may be
  // used only while the fixture lives.
  KeyFile file{[this]() -> std::expected<std::filesystem::path, std::string> { return dir / "roaming"; },
               session.protector};
  std::filesystem::path data = dir / "data";

  void SetUp() override {
    std::filesystem::create_directories(data);
    // The move needs a signed-in session; without one it is postponed as unauthenticated before
    // any request.
    ASSERT_TRUE(auth::save_session_file(session, {"tok", "rt", "uid"}).has_value());
  }
  std::filesystem::path keys_path() const { return dir / "roaming" / "keys-dev.json"; }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // move reads it.
  void write_plain(const std::string& text) { std::ofstream(keys_path(), std::ios::binary) << text; }
  std::string raw() const { return util::read_whole_file(keys_path()).value_or("<none>"); }
  void write_choice(const std::string& text) { std::ofstream(data / "provider.txt", std::ios::binary) << text; }
  // A fresh keychain, as a new start of the program has.
  void run_move() {
    // A Keychain reads its file only once, so one kept between runs would miss what a test wrote
    // since.
    Keychain keychain(file);
    migrate_byok_keys(data, keychain, env);
  }
  // A failed load becomes a map with an "<error>" key, so it cannot pass for an empty key file.
  KeyMap stored() { return load_keychain_file(file).value_or(KeyMap{{"<error>", ""}}); }
};

TEST_F(KeyMove, FilesThatHoldNoUsableKeySendNothingAndStayAsTheyAre) {
  struct Case {
    const char* what;
    std::optional<std::string> content;
  } cases[] = {
      {"no file", std::nullopt},
      {"blank key", R"({"openai":"   "})"},
      {"not JSON", "{openai"},
      {"a number", R"({"openai":5})"},
  };
  // The server would accept a key, so the absence of a request shows that the move itself held it
  // back.
  server.reply("PUT", kOpenAi, {200, "{}"});
  for (const auto& c : cases) {
    // Clears the file of the previous case; otherwise "no file" would depend on its place in the
    // table.
    std::filesystem::remove(keys_path());
    if (c.content) write_plain(*c.content);
    run_move();
    EXPECT_TRUE(server.requests("PUT", kOpenAi).empty()) << c.what;
    // Byte for byte the same: with nothing moved, the file is not even rewritten in protected
    // form.
    if (c.content) EXPECT_EQ(raw(), *c.content) << c.what;
    else EXPECT_FALSE(std::filesystem::exists(keys_path())) << c.what;
  }
}

TEST_F(KeyMove, MovedAndRefusedKeysLeaveTheFileOthersStay) {
  // One key for each outcome: openai is refused as malformed and dropped, gemini is accepted and
  // moved, and "other" names no provider the move knows, so it stays.
  write_plain(R"({"openai":" sk-1 ","gemini":"g-1","other":"kept"})");
  server.reply("PUT", kOpenAi, {400, R"({"error":"invalid_key_format"})"});
  server.reply("PUT", kGemini, {200, "{}"});
  // The blank and the newline are trimmed before the name is sent, while the openai key above
  // keeps its blanks.
  write_choice(" gemini\n");
  server.reply("PUT", kSettings, {200, "{}"});
  ::testing::internal::CaptureStderr();
  run_move();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(server.requests("PUT", kOpenAi).size(), 1u);
  EXPECT_EQ(server.requests("PUT", kOpenAi)[0].body, R"({"key":" sk-1 "})");  // sent as stored
  EXPECT_NE(log.find("[byok] dropped unusable local openai key"), std::string::npos) << log;
  EXPECT_NE(log.find("[byok] moved local gemini key to the server"), std::string::npos) << log;
  EXPECT_EQ(stored(), (KeyMap{{"other", "kept"}}));
  // Rewritten protected, private, and told apart from JSON by its header.
  EXPECT_TRUE(platform::protected_key_source(raw()).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(keys_path().c_str(), &info), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_EQ(server.requests("PUT", kSettings).size(), 1u);
  EXPECT_EQ(server.requests("PUT", kSettings)[0].body, R"({"provider":"gemini"})");
  // The choice file goes once the server has accepted the setting.
  EXPECT_FALSE(std::filesystem::exists(data / "provider.txt"));
}

TEST_F(KeyMove, AnotherFailurePostponesEverything) {
  const std::string content = R"({"openai":"sk-1","gemini":"g-1"})";
  write_plain(content);
  write_choice("openai");
  // openai is tried first, and a 503 is reported as kill_switched. That stops the whole move: no
  // gemini request, no provider setting, and both files stay for the next start.
  server.reply("PUT", kOpenAi, {503, ""});
  ::testing::internal::CaptureStderr();
  run_move();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[byok] key migration for openai postponed: kill_switched"), std::string::npos) << log;
  EXPECT_TRUE(server.requests("PUT", kGemini).empty());
  EXPECT_TRUE(server.requests("PUT", kSettings).empty());
  EXPECT_EQ(raw(), content);
  EXPECT_TRUE(std::filesystem::exists(data / "provider.txt"));

  // Signed out: postponed as unauthenticated, without a request.
  ASSERT_TRUE(auth::delete_session_file(session).has_value());
  // The server still holds the requests from the first half, so the second half compares counts.
  const std::size_t before = server.requests().size();
  ::testing::internal::CaptureStderr();
  run_move();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("postponed: unauthenticated"), std::string::npos);
  EXPECT_EQ(server.requests().size(), before);
}

// A backend answer may echo the key it was sent; the postponed move logs that answer at
// every start, so the key never reaches the line, in any shape, and the line stays short.
TEST_F(KeyMove, APostponedMoveNeverLogsTheKey) {
  const std::string openai = "sk-proj-Tq8xZ2vLm4Nw7Rb1Kc9Yh3Jd";
  const std::string gemini = "AIzaSyD4-7fGh2Jk9LmN0pQrStUvWxYz12345";
  // The first two keys have a provider's usual look and this one has none, so hiding keys by their
  // shape alone would not pass.
  const std::string odd = "my-own-key-42";
  struct Case {
    const char* provider;
    std::string key;
    int status;
    std::string body;
    // False for the answer whose key begins at byte 505: only 7 bytes are left under the 512 cap,
    // too few for the whole mark.
    bool marked = true;  // the mark is within the cap
  } cases[] = {
      {"openai", openai, 500, R"({"error":"upstream rejected key )" + openai + R"("})"},
      {"openai", openai, 422, R"({"detail":[{"loc":["body","key"],"input":")" + openai + R"("}]})"},
      {"openai", openai, 502, "bad gateway for " + openai + std::string(5000, '.')},
      {"gemini", gemini, 500, "invalid key " + gemini},
      {"gemini", gemini, 422, R"({"key":")" + gemini + R"(","error":"unprocessable"})"},
      {"gemini", gemini, 502, std::string(505, 'x') + gemini, false},  // the key straddles the cap
      {"openai", odd, 422, R"({"input":")" + odd + R"("})"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.provider) + " " + std::to_string(c.status);
    const std::string content = std::string(R"({")") + c.provider + R"(":")" + c.key + R"("})";
    write_plain(content);
    server.reply("PUT", std::string("/backend/v1/me/llm/keys/") + c.provider, {c.status, c.body});
    ::testing::internal::CaptureStderr();
    run_move();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string prefix = std::string("[byok] key migration for ") + c.provider + " postponed: http_" +
                               std::to_string(c.status) + ": ";
    const auto at = log.find(prefix);
    ASSERT_NE(at, std::string::npos) << what << ": " << log;
    // Cuts out the one log line, so its length can be measured without other output.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(log.find(c.key), std::string::npos) << what << ": " << log;
    if (c.marked) EXPECT_NE(line.find("[redacted]"), std::string::npos) << what << ": " << line;
    // The first eight characters must be missing too, which catches a key that was cut short
    // before it was looked for.
    EXPECT_EQ(line.find(c.key.substr(0, 8)), std::string::npos) << what << ": " << line;
    // After the prefix the line may hold 512 bytes of the answer and three more; the reply with
    // 5000 dots puts this to the test.
    EXPECT_LE(line.size(), prefix.size() + 512 + 3) << what;
    EXPECT_EQ(raw(), content) << what;  // the key stays for the next start
  }
}

TEST_F(KeyMove, ChoicesThatNameNoMovableProviderAreDiscarded) {
  // "OPENAI" shows that names are matched by case. Such a choice could never be sent, so its file
  // is removed without a request.
  for (const char* choice : {"orvane", "OPENAI", ""}) {
    write_choice(choice);
    run_move();
    EXPECT_FALSE(std::filesystem::exists(data / "provider.txt")) << choice;
  }
  EXPECT_TRUE(server.requests("PUT", kSettings).empty());

  write_choice("openai");
  // A valid choice that the server fails to take is kept, unlike the ones above.
  server.reply("PUT", kSettings, {500, "down"});
  ::testing::internal::CaptureStderr();
  run_move();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[byok] provider migration postponed: http_500: down"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data / "provider.txt"));
}

TEST_F(KeyMove, PlainAndProtectedFilesAreToldApartByTheHeader) {
  // Whatever the blob's bytes, the header decides: a file saved protected reads back.
  ASSERT_TRUE(save_keychain_file(file, KeyMap{{"openai", "sk-2"}}).has_value());
  EXPECT_EQ(stored(), (KeyMap{{"openai", "sk-2"}}));
  // A plain file with a leading blank is plain JSON, not a blob.
  write_plain(R"( {"gemini":"g"})");
  EXPECT_EQ(stored(), (KeyMap{{"gemini", "g"}}));
}

TEST_F(KeyMove, TheKeychainLoadsOnceAndRemovesInMemoryEvenWhenTheSaveFails) {
  write_plain(R"({"openai":"sk-1","gemini":"g-1"})");
  Keychain keychain(file);
  EXPECT_EQ(keychain.get("openai").value(), std::optional<std::string>("sk-1"));
  // Changes the file behind the keychain's back; the next get must still answer from memory.
  write_plain(R"({"openai":"changed"})");
  EXPECT_EQ(keychain.get("openai").value(), std::optional<std::string>("sk-1"));  // never reloaded

  // With no protector the file cannot be saved, so remove reports an error.
  Keychain no_protection(KeyFile{file.folder, nullptr});
  EXPECT_FALSE(no_protection.remove("openai").has_value());
  // The key is gone from memory all the same: get succeeds and holds no key, which differs from
  // get failing.
  EXPECT_EQ(no_protection.get("openai").value(), std::optional<std::string>());
}

}  // namespace
}  // namespace orvane::keychain
