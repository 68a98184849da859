/*
 * Checks command permissions from two sides. The PermissionsTest cases share one PermissionTables,
 * built once from permission_tables(), and ask check_command, bridge_command and check_open_url
 * what the shipped grant allows; exact counts and lists there mean that a change to the grant has
 * to be repeated here. The later tests need no fixture: one feeds small handmade manifests to
 * resolve_permissions to show how sets, denials and scopes combine, the other runs glob_match on
 * its own.
 */
#include "ipc/permissions.h"

#include <gtest/gtest.h>

namespace orvane::ipc {
using ipc::Capability;

using ipc::Caller;
using ipc::Manifest;
using ipc::PermissionSet;
using ipc::PermissionTables;
using ipc::Permit;
using ipc::bridge_command;
using ipc::check_command;
using ipc::check_open_url;
using ipc::glob_match;
using ipc::permission_tables;
using ipc::plugin_command;
using ipc::resolve_permissions;
namespace {

// The tables are resolved once for the whole suite and only read by the tests, so the order in
// which the tests run does not matter.
class PermissionsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = permission_tables();
    // The error text is streamed, so a manifest that fails to resolve says why. A failed assertion
    // leaves here before tables_ is set, and it stays null.
    ASSERT_TRUE(t) << t.error();
    tables_ = new PermissionTables(std::move(*t));
  }
  static void TearDownTestSuite() {
    // Balances the new in SetUpTestSuite; the null pointer keeps a later use from reaching freed
    // tables.
    delete tables_;
    tables_ = nullptr;
  }

  // Runs check_command as a page in `window` would. The label fills the first two fields of
  // Caller, and a remote caller also gets an outside address, so `local` is the one switch a test
  // needs to turn a page of the app into a foreign one.
  static std::expected<Permit, std::string> call(std::string_view name, std::string_view window = "main",
                                                 bool local = true) {
    return check_command(*tables_, name, Caller{window, window, local, local ? "" : "https://evil.example/"});
  }

  // A pointer, since the tables exist only after permission_tables() has succeeded; static, since
  // the suite-level set-up has no fixture object.
  static PermissionTables* tables_;
};
PermissionTables* PermissionsTest::tables_ = nullptr;

TEST_F(PermissionsTest, ResolvesTheGrantToOneHundredAndTwoCommands) {
  // Counts commands per plugin, so that a wrong total can be traced to the plugin that gained or
  // lost one.
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : tables_->allowed) {
    // Keys have the form plugin:<name>|<command>. Cutting the 7 characters of the prefix and then
    // everything from the bar on turns "plugin:window|hide" into "window".
    std::string_view rest = std::string_view(name).substr(std::string_view("plugin:").size());
    ++per_plugin[std::string(rest.substr(0, rest.find('|')))];
    // An assertion and not an expectation, because entries[0] is read next. One entry also shows
    // that a command reached through several permissions is not held twice.
    ASSERT_EQ(entries.size(), 1u) << name;
    const ResolvedEntry& e = entries[0];
    // Vectors compare in order, so the window labels must come out in exactly this sequence.
    EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "meeting-detect", "recording-pill"})) << name;
    EXPECT_TRUE(e.webviews.empty()) << name;
    EXPECT_FALSE(e.remote_url) << name;
    EXPECT_FALSE(e.scope) << name;
  }
  // The total is the sum of the per-plugin counts below: 8+4+5+22+8+1+12+4+31+2+1+4 = 102.
  EXPECT_EQ(tables_->allowed.size(), 102u);
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 31},
                                                    {"opener", 2},
                                                    {"process", 1},
                                                    {"updater", 4}}));
  // The shipped grant has no denials and no scopes on single commands; its one scope belongs to a
  // whole plugin, the opener.
  EXPECT_TRUE(tables_->denied.empty());
  EXPECT_TRUE(tables_->command_scopes.empty());
  EXPECT_FALSE(tables_->app_permissions);
  ASSERT_EQ(tables_->global_scopes.size(), 1u);
  const Scope& opener = tables_->global_scopes.at("opener");
  // Compared as JSON arrays, so the order of the patterns counts as well as their text.
  EXPECT_EQ(nlohmann::json(opener.allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.deny.empty());
}

TEST_F(PermissionsTest, AllowsAndRefusesPluginCommandsAsGranted) {
  // The refused rows are of several kinds: commands of a granted plugin that were not granted
  // themselves, and plugins with no granted command at all, such as sql, oauth and nope.
  struct Case {
    std::string_view plugin, command;
    bool allowed;
  } cases[] = {
      {"window", "hide", true},           {"window", "show", true},
      {"window", "start_dragging", true}, {"window", "internal_toggle_maximize", true},
      {"window", "is_focused", true},     {"window", "close", false},
      {"window", "set_size", false},      {"window", "set_position", false},
      {"window", "set_focus", false},     {"window", "set_always_on_top", false},
      {"window", "minimize", false},      {"window", "maximize", false},
      {"window", "unminimize", false},    {"event", "listen", true},
      {"event", "unlisten", true},        {"event", "emit_to", true},
      {"app", "version", true},           {"app", "shell_version", true},
      {"app", "app_hide", false},         {"webview", "webview_size", true},
      {"webview", "print", false},        {"sql", "load", false},
      {"sql", "execute", false},          {"sql", "select", false},
      {"sql", "close", false},            {"process", "restart", true},
      {"process", "exit", false},         {"oauth", "start", false},
      {"oauth", "cancel", false},         {"opener", "open_url", true},
      {"opener", "reveal_item_in_dir", true}, {"opener", "open_path", false},
      {"updater", "check", true},         {"updater", "download_and_install", true},
      {"resources", "close", true},       {"nope", "hide", false},
  };
  for (const Case& c : cases) {
    std::string name = plugin_command(c.plugin, c.command);
    // The grant names these three windows together, so each must get the same answer for a
    // command.
    for (std::string_view window : {"main", "recording-pill", "meeting-detect"}) {
      auto r = call(name, window);
      EXPECT_EQ(r.has_value(), c.allowed) << name << " from " << window;
      if (!c.allowed) EXPECT_EQ(r.error(), "Command " + name + " not allowed by ACL");
    }
  }
}

TEST_F(PermissionsTest, HandsTheOpenerItsGlobalScope) {
  auto open = call("plugin:opener|open_url");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->entries.size(), 1u);
  // Compares addresses, not contents: the permit points at the scope inside the tables, so the
  // tables must outlive it.
  EXPECT_EQ(open->global_scope, &tables_->global_scopes.at("opener"));
  auto hide = call("plugin:window|hide");
  ASSERT_TRUE(hide);
  // A plugin without a global scope yields a null pointer, which a caller must test before use.
  EXPECT_EQ(hide->global_scope, nullptr);
}

TEST_F(PermissionsTest, LetsOwnCommandsFromOwnPagesPassAndRefusesEverythingElse) {
  // A command without the plugin: prefix is decided by where the page comes from, not by its
  // window, so even a label outside the grant passes. The permit then carries no entries.
  for (std::string_view window : {"main", "recording-pill", "meeting-detect", "some-other-window"}) {
    auto r = call("stop_meeting", window);
    ASSERT_TRUE(r) << window;
    EXPECT_TRUE(r->entries.empty());
  }
  // From a remote page the same names are refused, the app's own command included, with the
  // message used for any command that is not granted.
  for (std::string_view name : {"stop_meeting", "plugin:window|hide", "plugin:event|listen", "host_platform"}) {
    auto r = call(name, "main", /*local=*/false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
  // A window outside the grant gets no plugin command, even from a local page.
  EXPECT_FALSE(call("plugin:window|hide", "main2"));
  // An empty label matches none of the granted windows; it is not read as "any window".
  EXPECT_FALSE(call("plugin:window|hide", ""));
}

TEST_F(PermissionsTest, MapsBridgeRequestsToGrantedCommands) {
  struct Case {
    // `action` picks the command for the "window" operation; the other rows leave it empty. No
    // command means the bridge has no mapping for the request.
    std::string_view op, action;
    std::optional<std::string> command;
  } cases[] = {
      {"listen", "", "plugin:event|listen"},
      {"unlisten", "", "plugin:event|unlisten"},
      {"emit_to", "", "plugin:event|emit_to"},
      {"window", "hide", "plugin:window|hide"},
      {"window", "show", "plugin:window|show"},
      {"window", "start_dragging", "plugin:window|start_dragging"},
      {"open_url", "", "plugin:opener|open_url"},
      {"restart", "", "plugin:process|restart"},
      {"app_version", "", "plugin:app|version"},
      {"window", "close", std::nullopt},
      {"invoke", "", std::nullopt},
      {"exit", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge_command(c.op, c.action), c.command) << c.op << " " << c.action;
    // The mapping and the grant are kept apart, so each mapped name is also put to check_command.
    // A mapping added without its grant would fail here.
    if (c.command) EXPECT_TRUE(call(*c.command, "recording-pill")) << *c.command;
  }
}

TEST_F(PermissionsTest, OpensOnlyTheAllowedUrlSchemes) {
  // One address for each of the four patterns in the opener's scope.
  for (std::string_view url : {"https://meet.example.com/abc?x=1", "http://example.com", "mailto:a@b.c",
                               "tel:+15551234"}) {
    EXPECT_TRUE(check_open_url(*tables_, url)) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", "https:/x",
                               "telnet://x", " https://x", ""}) {
    auto r = check_open_url(*tables_, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Not allowed to open url " + std::string(url));
  }
}

// Follows a chain of names: core:default leads to the default set of core:window, which leads to
// allow-a and allow-b.
TEST(PermissionResolution, FollowsSetsAcrossManifestsAndAppliesDenials) {
  std::vector<Manifest> manifests = {
      {"core", PermissionSet{"default", {"core:window:default"}}, {}},
      {"core:window",
       PermissionSet{"default", {"allow-a", "allow-b"}},
       {{"allow-a", {"a"}, {}, {}, {}},
        {"allow-b", {"b"}, {}, {}, {}},
        {"deny-b", {}, {"b"}, {}, {}},
        {"allow-c", {"c"}, {}, std::vector<nlohmann::json>{"x"}, {}}}},
  };
  // allow-a is reached twice, through the set and by name. allow-b comes through the set while
  // deny-b is named directly, so b is both allowed and denied.
  Capability grant{{"w*"}, {}, {"core:default", "core:window:deny-b", "core:window:allow-c", "core:window:allow-a"}};
  auto t = resolve_permissions(manifests, grant);
  ASSERT_TRUE(t) << t.error();
  // a, b and c: the denied b still counts here. A denial does not remove the allowance;
  // check_command refuses the command later.
  EXPECT_EQ(t->allowed.size(), 3u);
  EXPECT_EQ(t->allowed.at("plugin:window|a").size(), 1u);  // granted twice, held once
  ASSERT_EQ(t->command_scopes.size(), 1u);
  // Only allow-c carries a scope, and it gets number 1. The entry holds that number, while the
  // scope is kept in command_scopes.
  EXPECT_EQ(t->allowed.at("plugin:window|c")[0].scope, 1);

  auto call = [&](std::string_view name, std::string_view window) {
    return check_command(*t, name, Caller{window, window, true, ""});
  };
  EXPECT_TRUE(call("plugin:window|a", "w1"));
  // The star in "w*" may stand for nothing, so "w" alone matches.
  EXPECT_TRUE(call("plugin:window|a", "w"));
  EXPECT_FALSE(call("plugin:window|a", "x1"));
  EXPECT_EQ(call("plugin:window|b", "w1").error(), "Command plugin:window|b not allowed by ACL");

  // An unknown name in a known manifest, an unknown manifest and an unknown permission each fail
  // the whole resolution, so a misspelt grant is reported and not skipped.
  for (std::string_view bad : {"core:nothing", "nope:default", "core:window:allow-z"}) {
    Capability g{{"w"}, {}, {std::string(bad)}};
    EXPECT_FALSE(resolve_permissions(manifests, g)) << bad;
  }
}

TEST(GlobMatch, MatchesWholeTexts) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"main", "main", true},    {"main", "main2", false}, {"main", "mai", false}, {"m*", "main", true},
      {"*", "", true},           {"*", "a/b", true},       {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"?ain", "main", true},    {"?ain", "ain", false},   {"https://*", "https://a/b", true},
      {"*-pill", "recording-pill", true}, {"", "", true},   {"", "a", false},
  };
  // The pattern must cover the whole text. In "a*b*c" against "axxbyyc" the stars take "xx" and
  // "yy"; without the last c there is no match. A star also crosses slashes, a question mark takes
  // exactly one character, and an empty pattern matches only an empty text.
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace orvane::ipc
