// The application's constant configuration: its identity, the main window, the security
// settings of its pages and the updater's settings. Nothing here is read from a file or
// changes while the program runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/version.h"

namespace orvane::lib {

// A window the shell creates from the configuration when it starts.
struct WindowConfig {
  std::string label;
  std::string url;    // page of the embedded front end
  std::string title;
  int width = 0, height = 0;          // inner size in logical pixels when not maximized
  int min_width = 0, min_height = 0;  // the inner size never goes below this
  std::optional<int> max_width, max_height;  // unset: no maximum
  std::optional<int> x, y;                   // unset: the window manager places it
  bool create = true;
  bool center = false;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;       // takes the focus when created
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  // Web storage persists from run to run (the pages keep their preferences there).
  bool incognito = false;
  bool javascript_enabled = true;
  // The page cannot be zoomed with the keyboard.
  bool zoom_hotkeys_enabled = false;
};

// The updater's settings, given when the program is built. `endpoints` is empty when the
// build names no update manifest; the updater is then unavailable.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // update manifest addresses, https
  std::string pubkey;  // Base64 of a minisign public-key file (comment line and key line)
};

struct AppConfig {
  std::string product_name;
  std::string version;
  util::Version semantic_version;
  std::string identifier;  // names the application data folder
  // The configuration declares only "main"; the pill and the popup are created by the
  // start-up with settings of their own.
  std::vector<WindowConfig> windows;
  UpdaterConfig updater;
};

// The configuration, built from constants and the build's updater settings.
AppConfig app_config();

}  // namespace orvane::lib
