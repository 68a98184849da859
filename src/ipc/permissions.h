// Which shell commands the app's pages may call, from which window and with which scope.
//
// Two kinds of command reach the native side from a page: the program's own commands
// (run by the dispatcher) and the commands of the shell's plugins, named in the
// plugin-command form "plugin:<plugin>|<command>" (plugin:window|hide). Each plugin has a
// permission manifest; the program makes one grant to its three windows; resolving the
// grant against the manifests gives the tables that every call is checked against.
// Everything here is constant data, built once before any window exists.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::ipc {

// JSON values that a command may (allow) or may not (deny) act on.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// One permission of a manifest. A permission that names no command and carries a scope
// gives its plugin's global scope.
struct Permission {
  std::string id;
  std::vector<std::string> allow;  // commands allowed
  std::vector<std::string> deny;   // commands denied
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

// A named list of permissions. A bare identifier names a permission of the same
// manifest; a qualified one ("core:window:default") names one of another manifest.
struct PermissionSet {
  std::string id;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::string key;  // plugin name; a core group is "core:" and its name
  std::optional<PermissionSet> default_set;
  std::vector<Permission> permissions;
};

// A grant: the windows (label patterns) and the permissions given to them, for the
// program's own pages only.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // qualified identifiers
};

// Who may call a command, as the tables hold it.
struct ResolvedEntry {
  std::vector<std::string> windows;   // window-label glob patterns
  std::vector<std::string> webviews;  // webview-label glob patterns
  std::optional<std::string> remote_url;  // unset: the app's own pages only
  std::optional<int> scope;               // key into command_scopes
  bool operator==(const ResolvedEntry&) const = default;
};

using CommandTable = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct PermissionTables {
  CommandTable allowed;  // keyed by the plugin-command form
  CommandTable denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name
  // Whether the program's own commands are checked against the tables.
  bool app_permissions = false;
};

// "plugin:<plugin>|<command>".
std::string plugin_command(std::string_view plugin, std::string_view command);

// The manifests of the shell's plugins and the program's one grant.
std::vector<Manifest> plugin_manifests();
Capability app_capability();

// Resolves a grant against manifests. Fails on a reference that names nothing.
std::expected<PermissionTables, std::string> resolve_permissions(const std::vector<Manifest>& manifests,
                                                                 const Capability& grant);

// The program's tables: its grant resolved against the plugins' manifests.
std::expected<PermissionTables, std::string> permission_tables();

// The page that made a call.
struct Caller {
  std::string_view window;   // label of its window
  std::string_view webview;  // label of its web view (each window has one, of the same label)
  bool local = true;         // served from the app's own assets
  std::string_view url;      // the page's address, for a page that is not local
};

// What a permitted call carries on to its plugin. Pointers into the tables checked.
struct Permit {
  std::vector<const ResolvedEntry*> entries;  // empty for the program's own commands
  const Scope* global_scope = nullptr;        // the plugin's, when it has one
};

// Checks one call by the command's name as the page sent it. The program's own commands
// from the app's own pages pass without the tables. A refusal is the page's error text:
// "Command <name> not allowed by ACL".
std::expected<Permit, std::string> check_command(const PermissionTables& tables, std::string_view name,
                                                 const Caller& caller);

// The plugin command behind a bridge request: `op` and, for "window", its `action`.
// Nothing for "invoke" (the invoked command's own name is checked) and for unknown
// requests.
std::optional<std::string> bridge_command(std::string_view op, std::string_view action = {});

// Whether the opener may open `url`: it must match a `url` pattern of the opener's
// global scope and none of its denied ones. Else "Not allowed to open url <url>".
std::expected<void, std::string> check_open_url(const PermissionTables& tables, std::string_view url);

// Glob match of the whole text: '*' any run of characters ('/' included), '?' any one.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace orvane::ipc
