/*
 * Decides whether a page may run a command. Built-in command lists are expanded into manifests,
 * one grant names permissions from them, and a resolver flattens the two into tables keyed by
 * command name. The checks then need only those tables: check_command looks up a name and matches
 * the caller's origin and labels, while check_open_url tests an address against the opener's
 * global scope. bridge_command supplies the name to check for requests that do not carry one.
 * Resolving comes first, and a permit points into the tables, so they must outlive it unchanged.
 */
#include "ipc/permissions.h"

#include <algorithm>
#include <set>

namespace orvane::ipc {
namespace {

using nlohmann::json;

// A plugin's commands and the commands of its default set. Its manifest holds, for every
// command C, "allow-C'" allowing only C and "deny-C'" denying only C, where C' is C with
// its underscores written as hyphens; the default set lists the "allow-" permissions.
struct PluginCommands {
  // Manifest key as grants write it, "core:" included; plugin_of strips that prefix when command
  // names are built.
  const char* key;
  std::vector<const char*> commands;
  // Each name here must also stand in `commands`: it becomes an "allow-" identifier of the default
  // set, and one that matches no permission makes resolving that set fail. Unset means no default
  // set at all, not an empty one.
  std::optional<std::vector<const char*>> defaults;
};

// The list is a function-local static, built on the first call and kept until the program ends, so
// the returned reference stays valid.
const std::vector<PluginCommands>& plugin_commands() {
  static const std::vector<PluginCommands> plugins = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"},
       {{"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
         "remove_listener", "supports_multiple_windows"}}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {{"listen", "unlisten", "emit", "emit_to"}}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {{"new", "from_bytes", "from_path", "rgba", "size"}}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       {{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
         "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
         "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
         "is_checked", "set_checked", "set_icon"}}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
         "is_absolute"}}},
      {"core:resources", {"close"}, {{"close"}}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
         "set_show_menu_on_left_click"}}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
        "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
        "webview_size"},
       {{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
        "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
        "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
        "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
        "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
        "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       {{"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
         "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
         "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
         "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
         "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
         "internal_toggle_maximize"}}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, std::nullopt},  // default set below
      {"process", {"exit", "restart"}, {{"exit", "restart"}}},
      {"sql", {"close", "execute", "load", "select"}, {{"close", "load", "select"}}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {{"check", "download", "install", "download_and_install"}}},
      {"oauth", {"cancel", "start"}, std::nullopt},
  };
  return plugins;
}

std::string hyphenated(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The plugin name a manifest's commands are keyed under: a core group by its short name.
std::string_view plugin_of(std::string_view manifest_key) {
  constexpr std::string_view core = "core:";
  // "core:window" gives "window", so its hide command becomes "plugin:window|hide"; "opener" and
  // the bare "core" lack the prefix and come back whole.
  return manifest_key.starts_with(core) ? manifest_key.substr(core.size()) : manifest_key;
}

// check_command uses this one text for each refusal, so a page cannot tell a denied command from
// an unknown one or from a wrong window.
std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// Resolves a grant's permission references into the tables.
class Resolver {
 public:
  // Keeps a reference to the manifests, which must outlive the resolver, but copies the grant's
  // labels into entry_, the starting point of each table entry.
  Resolver(const std::vector<Manifest>& manifests, const Capability& grant) : manifests_(manifests) {
    entry_.windows = grant.windows;
    entry_.webviews = grant.webviews;
  }

  // Follows a reference down to single permissions, calling itself for the members of a default
  // set: "core:default" leads to "core:window:default", and that to "allow-title" within
  // "core:window". The first failure is returned at once and leaves the tables partly filled, so
  // they are fit for use only when every add has succeeded.
  std::expected<void, std::string> add(std::string_view reference, std::string_view within = {}) {
    // A bare identifier belongs to `within`; a qualified one ends in its identifier.
    std::string_view key = within, id = reference;
    // The split is at the last colon because core keys contain one themselves:
    // "core:window:allow-hide" gives key "core:window" and id "allow-hide".
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    const Manifest* m = manifest(key);
    if (m == nullptr) return std::unexpected("unknown permission " + std::string(reference));
    std::string qualified = std::string(key) + ":" + std::string(id);
    // A reference already handled counts as success. A permission reached both directly and
    // through a default set is thus applied once, where a second pass would append its global
    // scope again, and sets that name each other cannot recurse forever.
    if (!seen_.insert(qualified).second) return {};

    if (id == "default") {
      if (!m->default_set) return std::unexpected("no default permission set in " + std::string(key));
      for (const std::string& p : m->default_set->permissions) {
        // Handing on the key lets bare members resolve in this same manifest; a qualified member
        // replaces it with its own.
        if (auto r = add(p, key); !r) return r;
      }
      return {};
    }
    auto p = std::find_if(m->permissions.begin(), m->permissions.end(),
                          [&](const Permission& x) { return x.id == id; });
    if (p == m->permissions.end()) return std::unexpected("unknown permission " + qualified);
    apply(plugin_of(key), *p);
    return {};
  }

  // Moves the tables out, so it has to be the last call on a resolver.
  PermissionTables take() { return std::move(tables_); }

 private:
  const Manifest* manifest(std::string_view key) const {
    for (const Manifest& m : manifests_) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }

  void apply(std::string_view plugin, const Permission& p) {
    // A scope list that is set but empty still counts as a scope.
    bool scoped = p.scope_allow || p.scope_deny;
    Scope scope{p.scope_allow.value_or(std::vector<json>{}), p.scope_deny.value_or(std::vector<json>{})};
    // With no command to file it under, the scope goes to the plugin as a whole, and the scopes of
    // several such permissions add up in one entry. A permission with neither commands nor scope
    // has no effect.
    if (p.allow.empty() && p.deny.empty()) {
      if (scoped) {
        Scope& g = tables_.global_scopes[std::string(plugin)];
        g.allow.insert(g.allow.end(), scope.allow.begin(), scope.allow.end());
        g.deny.insert(g.deny.end(), scope.deny.begin(), scope.deny.end());
      }
      return;
    }
    ResolvedEntry e = entry_;
    if (scoped) {
      // Keys run 1, 2, 3 in order of insertion. Nothing is erased from the map, so its size plus
      // one is always a free key.
      int key = static_cast<int>(tables_.command_scopes.size()) + 1;
      tables_.command_scopes.emplace(key, std::move(scope));
      e.scope = key;
    }
    for (const std::string& c : p.allow) insert(tables_.allowed, plugin_command(plugin, c), e);
    for (const std::string& c : p.deny) insert(tables_.denied, plugin_command(plugin, c), e);
  }

  // Equal entries are kept once. The comparison includes the scope key, so a command granted under
  // two scopes keeps two entries and check_command can hand on both.
  static void insert(CommandTable& table, std::string name, const ResolvedEntry& e) {
    std::vector<ResolvedEntry>& entries = table[std::move(name)];
    if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
  }

  const std::vector<Manifest>& manifests_;
  ResolvedEntry entry_;
  // Qualified identifiers handled so far, default sets included.
  std::set<std::string> seen_;
  PermissionTables tables_;
};

// An empty pattern list matches nothing, so it grants nothing rather than everything.
bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, label); });
}

// Whether one of `scope_values` (objects with a "url" pattern) matches `url`.
bool url_in(const std::vector<json>& scope_values, std::string_view url) {
  return std::any_of(scope_values.begin(), scope_values.end(), [&](const json& v) {
    auto it = v.find("url");
    // The type is tested before get_ref, which throws on a mismatch. A value without a string
    // under "url" matches no address.
    return it != v.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url);
  });
}

}  // namespace

std::string plugin_command(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// Turns each row of the command table into a manifest with two permissions per command. The order
// of the result does not matter, since the keys differ and references are looked up by key.
std::vector<Manifest> plugin_manifests() {
  std::vector<Manifest> out;
  // The "core" manifest has no permissions of its own. Its set only points at the default sets of
  // the nine core groups, so each of those must exist or "core:default" fails to resolve.
  out.push_back({"core",
                 PermissionSet{"default",
                               {"core:path:default", "core:event:default", "core:window:default",
                                "core:webview:default", "core:app:default", "core:image:default",
                                "core:resources:default", "core:menu:default", "core:tray:default"}},
                 {}});
  for (const PluginCommands& p : plugin_commands()) {
    Manifest m{p.key, std::nullopt, {}};
    for (const char* c : p.commands) {
      // Only the identifier is hyphenated: "open_url" gives the permission "allow-open-url", while
      // the command inside stays "open_url" to match the name in a call.
      m.permissions.push_back({"allow-" + hyphenated(c), {c}, {}, std::nullopt, std::nullopt});
      m.permissions.push_back({"deny-" + hyphenated(c), {}, {c}, std::nullopt, std::nullopt});
    }
    if (p.defaults) {
      PermissionSet d{"default", {}};
      for (const char* c : *p.defaults) d.permissions.push_back("allow-" + hyphenated(c));
      m.default_set = std::move(d);
    }
    // The opener's default set includes a permission that names no command, which the table cannot
    // express. "allow-default-urls" carries only a scope, so the resolver files it as the opener's
    // global scope, the list check_open_url reads. Without it in the set, no address would pass
    // that check even though open_url is allowed.
    if (m.key == "opener") {
      m.permissions.push_back({"allow-default-urls",
                               {},
                               {},
                               std::vector<json>{{{"url", "mailto:*"}},
                                                 {{"url", "tel:*"}},
                                                 {{"url", "http://*"}},
                                                 {{"url", "https://*"}}},
                               std::nullopt});
      m.default_set = PermissionSet{"default", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The labels hold no wildcard, so each matches only itself. Hiding, showing and dragging are named
// singly because the default set of core:window lacks them. "process:allow-restart" leaves exit
// refused, and plugins not named here, such as sql, are refused altogether.
Capability app_capability() {
  return Capability{
      .windows = {"main", "meeting-detect", "recording-pill"},
      .webviews = {},
      .permissions = {"core:default", "core:window:allow-hide", "core:window:allow-show",
                      "core:window:allow-start-dragging", "opener:default", "process:allow-restart",
                      "updater:default"},
  };
}

// References are resolved in order, and the first failure drops everything gathered so far, so a
// caller gets complete tables or an error.
std::expected<PermissionTables, std::string> resolve_permissions(const std::vector<Manifest>& manifests,
                                                                 const Capability& grant) {
  Resolver r(manifests, grant);
  for (const std::string& p : grant.permissions) {
    if (auto ok = r.add(p); !ok) return std::unexpected(ok.error());
  }
  return r.take();
}

// The manifests and the grant are temporaries here. The tables hold copies of their strings and
// scopes, so they do not depend on them afterwards.
std::expected<PermissionTables, std::string> permission_tables() {
  return resolve_permissions(plugin_manifests(), app_capability());
}

std::expected<Permit, std::string> check_command(const PermissionTables& tables, std::string_view name,
                                                 const Caller& caller) {
  constexpr std::string_view prefix = "plugin:";
  bool plugin = name.starts_with(prefix);
  // resolve_permissions leaves app_permissions false, so the program's own commands normally leave
  // here with an empty permit. From a page that is not local, the bare name has to be in the
  // tables like any other.
  if (!plugin && caller.local && !tables.app_permissions) return Permit{};

  // A denial wins over any grant and goes by name alone: the windows stored in the denied entry
  // are not consulted.
  if (tables.denied.contains(name)) return std::unexpected(not_allowed(name));
  auto it = tables.allowed.find(name);
  if (it == tables.allowed.end()) return std::unexpected(not_allowed(name));

  Permit permit;
  for (const ResolvedEntry& e : it->second) {
    // An entry with a remote_url serves only pages that are not local and whose address matches
    // it; an entry without one serves only local pages.
    bool origin = e.remote_url ? !caller.local && glob_match(*e.remote_url, caller.url) : caller.local;
    // Either label is enough. The app's grant has no webview patterns, which match nothing, so
    // there the window decides: "main" passes and "settings" does not.
    if (origin && (matches_any(e.webviews, caller.webview) || matches_any(e.windows, caller.window))) {
      permit.entries.push_back(&e);
    }
  }
  if (permit.entries.empty()) return std::unexpected(not_allowed(name));
  if (plugin) {
    std::string_view rest = name.substr(prefix.size());
    // For "plugin:opener|open_url" the rest is "opener|open_url" and the key looked up is
    // "opener". A plugin without a global scope leaves the pointer null.
    auto g = tables.global_scopes.find(rest.substr(0, rest.find('|')));
    if (g != tables.global_scopes.end()) permit.global_scope = &g->second;
  }
  return permit;
}

// The names use the short group form that the resolver puts in the tables; "core:window" here
// would yield a name found in none of them. A window action outside the three listed, such as
// "close", gives nothing.
std::optional<std::string> bridge_command(std::string_view op, std::string_view action) {
  if (op == "listen" || op == "unlisten" || op == "emit_to") return plugin_command("event", op);
  if (op == "window" && (action == "hide" || action == "show" || action == "start_dragging")) {
    return plugin_command("window", action);
  }
  if (op == "open_url") return plugin_command("opener", "open_url");
  if (op == "restart") return plugin_command("process", "restart");
  if (op == "app_version") return plugin_command("app", "version");
  return std::nullopt;
}

std::expected<void, std::string> check_open_url(const PermissionTables& tables, std::string_view url) {
  auto g = tables.global_scopes.find(std::string_view("opener"));
  if (g == tables.global_scopes.end() || url_in(g->second.deny, url) || !url_in(g->second.allow, url)) {
    return std::unexpected("Not allowed to open url " + std::string(url));
  }
  return {};
}

// Compares byte by byte and minds case, so '?' stands for one byte, not one multi-byte character.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: the last '*' seen.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The last test keeps a '*' in the text from pairing with a '*' in the pattern as a plain
    // character, which would lose the wildcard: "*" would then fail on "*x".
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t]) && pattern[p] != '*') {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run; resume marks where the text after it begins.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern starts
      // over. With "*ab" on "aab", 'b' fails at index 1, so matching resumes there with "ab" and
      // succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may be left over: "main*" matches "main", but "main?" does
  // not.
  return p == pattern.size();
}

}  // namespace orvane::ipc
