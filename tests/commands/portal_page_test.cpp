// Every backend call that does not read what the backend answers (the uploads, the deletes,
// the prune, the bootstrap, the key move and the provider choice, a share's revocation)
// behind a captive portal: the portal's page is no answer of the backend, so the call fails
// as the network does and nothing is taken as done. The same call answered with JSON or
// with nothing is done, as before.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "commands/bootstrap.h"
#include "commands/share.h"
#include "db/sync_queue.h"
#include "keychain/key_move.h"
#include "keychain/keychain.h"
#include "sync/post_batch.h"

namespace orvane::commands {
namespace {

using fakes::FakeReply;

// Sends each kind of backend call to a fake server that answers with a portal's page, with JSON or
// with nothing, and compares the outcome as text. The fixture turns the different results into one
// vocabulary: "done", the error's display text, or what became of a local key or provider choice.
// A table pairs a reply with a call and the expected text, and one loop installs the reply, makes
// the call and counts the requests. All cases share the fixture's server and folders, so the
// helpers that move local files put their own starting state in place first.
constexpr const char* kPage = "<!DOCTYPE html><html><body>Log in to the airport Wi-Fi</body></html>";

struct PortalPage : test::AuthFixture, ::testing::Test {
  // The key file lives in the "roaming" folder, where move_key and move_choice write or remove
  // keys-dev.json, and it uses the same protector as the session file.
  keychain::KeyFile key_file{[this]() -> std::expected<std::filesystem::path, std::string> { return dir / "roaming"; },
                             session.protector};
  std::filesystem::path data = dir / "data";

  void SetUp() override {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(dir / "roaming");
    ASSERT_TRUE(auth::save_session_file(session, {"tok", "rt", "uid"}).has_value());
  }

  static std::string outcome(const std::optional<net::ApiError>& error) { return error ? error->display() : "done"; }

  std::string upload(const std::string& table, const std::string& op, const std::string& row_id,
                     const std::string& payload) {
    // The row is built by hand and passed straight to post_batch, so the test sees the result of
    // one sending attempt without a queue in the database.
    const db::SyncQueueRow row{.id = 1, .op = op, .table_name = table, .row_id = row_id, .payload_json = payload};
    auto sent = sync::post_batch(sync::BackendEnv{env}, std::vector{row});
    return outcome(sent ? std::nullopt : std::optional(sent.error()));
  }
  // The start-up key move of one local key: moved, dropped or still kept (with the log's
  // reason), as the key file and the log tell it.
  std::string move_key() {
    // Opening the file for writing truncates it, so each case starts with exactly one openai key,
    // whether the case before kept, dropped or moved its own.
    std::ofstream(dir / "roaming" / "keys-dev.json", std::ios::binary) << R"({"openai":"sk-1"})";
    keychain::Keychain keychain(key_file);
    ::testing::internal::CaptureStderr();
    keychain::migrate_byok_keys(data, keychain, env);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto kept = keychain::load_keychain_file(key_file).value_or(keychain::KeyMap{});
    // A key still in the file was kept, whatever the log says. The reason is then taken from the
    // log: "postponed: " is 11 characters long, so the text from at + 11 to the end of that line
    // is returned. Without that marker the whole log is returned, which makes a mismatch easy to
    // read.
    if (kept.contains("openai")) {
      const auto at = log.find("postponed: ");
      return "kept: " + (at == std::string::npos ? log : log.substr(at + 11, log.find('\n', at) - at - 11));
    }
    // A dropped key and a moved one are both gone from the file, and the log is what tells them
    // apart.
    return log.find("dropped") != std::string::npos ? "dropped" : "done";
  }
  std::string move_choice() {
    // Removes any key left by an earlier case, so that the provider choice is all there is to move
    // and the key path gets no request. The key cases stand before the choice cases in the table,
    // so no provider.txt exists yet when they run.
    std::filesystem::remove(dir / "roaming" / "keys-dev.json");
    std::ofstream(data / "provider.txt", std::ios::binary) << "gemini";
    keychain::Keychain keychain(key_file);
    keychain::migrate_byok_keys(data, keychain, env);
    return std::filesystem::exists(data / "provider.txt") ? "kept" : "done";
  }
};

TEST_F(PortalPage, NoCallTakesThePortalsPageForTheBackendsAnswer) {
  const std::string meeting = R"({"client_updated_at":1,"device_id":"d","id":"m1","started_at":1})";
  // Each call takes the fixture as its argument instead of capturing it, which lets the member
  // functions move_key and move_choice below fit the same type.
  const std::function<std::string(PortalPage&)> meeting_upload = [&](PortalPage& t) {
    return t.upload("meetings", "update", "m1", meeting);
  };
  const std::function<std::string(PortalPage&)> folder_delete = [](PortalPage& t) {
    return t.upload("folders", "delete", "f1", "{}");
  };
  const std::function<std::string(PortalPage&)> prune = [](PortalPage& t) {
    return t.upload("transcript_prune", "delete", "m1", db::transcript_prune_payload("m1", 7));
  };
  const std::function<std::string(PortalPage&)> bootstrap = [](PortalPage& t) {
    return outcome(send_bootstrap(t.env));
  };
  const std::function<std::string(PortalPage&)> revoke = [](PortalPage& t) {
    auto revoked = revoke_share(t.env, "m1");
    return outcome(revoked ? std::nullopt : std::optional(revoked.error()));
  };
  const std::function<std::string(PortalPage&)> key = &PortalPage::move_key;
  const std::function<std::string(PortalPage&)> choice = &PortalPage::move_choice;
  // The pairs show what decides. A 404 for a delete is "done" from the backend but a network
  // failure when it carries HTML, and a 400 drops the key only when it is not a page. "Text/HTML;
  // charset=ISO-8859-1" is reported as text/html, so letter case and parameters do not matter.
  // Markup sent as text/plain is recognised by its body even after a line break, while plain "OK"
  // passes. An empty body labelled text/html is still refused.
  struct Case {
    const char* name;
    std::string method, path;
    FakeReply reply;
    // A reference to one of the functions above, which must therefore outlive the table.
    const std::function<std::string(PortalPage&)>& call;
    std::string expected;
  } cases[] = {
      {"a meeting upload, portal page", "POST", "/meetings", {200, kPage, "text/html"}, meeting_upload,
       "network: not_backend_answer: 200 text/html"},
      {"a meeting upload, the page sent as text", "POST", "/meetings", {200, std::string("\r\n") + kPage, "text/plain"},
       meeting_upload, "network: not_backend_answer: 200 markup body"},
      {"a meeting upload, JSON", "POST", "/meetings", {200, R"({"ok":true})"}, meeting_upload, "done"},
      {"a meeting upload, text that is not JSON", "POST", "/meetings", {200, "OK", "text/plain"}, meeting_upload,
       "done"},
      {"a folder delete, the portal's not-found page", "DELETE", "/folders/f1", {404, kPage, "text/html"},
       folder_delete, "network: not_backend_answer: 404 text/html"},
      {"a folder delete, the portal's page", "DELETE", "/folders/f1", {200, kPage, "application/xhtml+xml"},
       folder_delete, "network: not_backend_answer: 200 application/xhtml+xml"},
      {"a folder delete, not found by the backend", "DELETE", "/folders/f1", {404, ""}, folder_delete, "done"},
      {"a transcript prune, portal page", "POST", "/meetings/m1/transcript/prune",
       {200, kPage, "Text/HTML; charset=ISO-8859-1"}, prune, "network: not_backend_answer: 200 text/html"},
      {"a transcript prune, nothing", "POST", "/meetings/m1/transcript/prune", {204, "", ""}, prune, "done"},
      {"the bootstrap, portal page", "POST", "/auth/bootstrap", {200, kPage, "text/html"}, bootstrap,
       "network: not_backend_answer: 200 text/html"},
      {"the bootstrap, nothing", "POST", "/auth/bootstrap", {204, "", ""}, bootstrap, "done"},
      {"a share revoked, portal page", "DELETE", "/meetings/m1/share", {200, kPage, "text/html"}, revoke,
       "network: not_backend_answer: 200 text/html"},
      {"a share revoked, the portal's not-found page", "DELETE", "/meetings/m1/share", {404, kPage, "text/html"},
       revoke, "network: not_backend_answer: 404 text/html"},
      {"a share revoked, nothing", "DELETE", "/meetings/m1/share", {204, "", ""}, revoke, "done"},
      {"the key move, portal page", "PUT", "/me/llm/keys/openai", {200, kPage, "text/html"}, key,
       "kept: network: not_backend_answer: 200 text/html"},
      {"the key move, the portal's refusal page", "PUT", "/me/llm/keys/openai", {400, kPage, "text/html"}, key,
       "kept: network: not_backend_answer: 400 text/html"},
      {"the key move, refused by the backend", "PUT", "/me/llm/keys/openai", {400, R"({"error":"invalid_key"})"}, key,
       "dropped"},
      {"the key move, JSON", "PUT", "/me/llm/keys/openai", {200, "{}"}, key, "done"},
      {"the provider choice, an empty page", "PUT", "/me/llm", {200, "", "text/html"}, choice, "kept"},
      {"the provider choice, nothing", "PUT", "/me/llm", {204, "", ""}, choice, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a method and path, so the reply is set anew before each call.
    server.reply(c.method, "/backend/v1" + c.path, c.reply);
    // The server's record runs on across cases, so the count is compared with the one before the
    // call: the third meeting upload finds 2 and must leave 3. This also proves that the request
    // went out and that a refused page is not retried within the call.
    const std::size_t before = server.requests(c.method, "/backend/v1" + c.path).size();
    EXPECT_EQ(c.call(*this), c.expected);
    EXPECT_EQ(server.requests(c.method, "/backend/v1" + c.path).size(), before + 1) << "asked once";
  }
}

}  // namespace
}  // namespace orvane::commands
