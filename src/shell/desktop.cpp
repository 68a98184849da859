#include "shell/desktop.h"

#include <gtk/gtk.h>

#include <utility>

#include "host/app_dirs.h"
#include "lib/automation.h"
#include "lib/aux_windows.h"
#include "lib/launch.h"
#include "lib/page_settings.h"
#include "util/startup_trace.h"

namespace orvane::shell {
namespace {

ShellOptions shell_options(const DesktopOptions& options) {
  ShellOptions s;
  s.argv = options.argv;
  s.version = ORVANE_VERSION;
  s.platform = lib::kHostPlatform;
  s.assets = [table = embedded_asset_table()](std::string_view path) {
    return asset_lookup(table, path);
  };
  // Under automation the test's page settings apply; a settings file it cannot read ends
  // the run in start-up (lib::run), so the built-in values here never reach a test page.
  lib::PageSettings page = lib::built_in_page_settings();
  if (options.automation) {
    if (auto settings = lib::automation_settings()) page = settings->page;
  }
  s.content_policy = lib::content_security_policy(page);
  s.page_settings_json = lib::page_settings_json(page);
  s.automation = options.automation;
  // Web storage lives in the application data folder, the web engine's cache in the
  // user's cache folder; without a data folder nothing is kept.
  if (auto data = host::app_data_dir()) {
    s.storage_dir = *data / "webview";
    const char* cache = g_get_user_cache_dir();
    s.cache_dir = std::filesystem::path(cache) / host::kAppIdentifier / "webview";
  }
  return s;
}

}  // namespace

GtkDesktop::GtkDesktop(DesktopOptions options)
    : options_(std::move(options)), shell_(GtkShell::create(shell_options(options_))) {
  util::startup_mark("desktop");
}

int GtkDesktop::run(const lib::AppContext& context,
                    std::function<bool(ipc::Call, ipc::Answer)> invoke,
                    std::function<void(std::string_view, lib::WindowEvent)> on_window_event,
                    std::function<void()> setup, std::function<std::string()> launch_facts,
                    std::function<void(std::string_view message)> fatal) {
  util::startup_mark("context");
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("[shell] cannot open the display");
    return 101;  // a `fatal` that returns
  }
  util::startup_mark("gtk-init");
  shell_->start();
  util::startup_mark("web-context");
  bridge_ = std::make_unique<Bridge>(
      *shell_, context.permissions, std::move(invoke),
      Bridge::Options{ORVANE_VERSION, options_.automation});
  shell_->set_request_handler([this](const PageId& page, nlohmann::json request, ReplyPtr reply) {
    bridge_->handle(page, std::move(request), std::move(reply));
  });
  shell_->set_focus_handler(
      [on_window_event = std::move(on_window_event)](std::string_view label, bool focused) {
        on_window_event(label, focused ? lib::WindowEvent::focus_gained
                                       : lib::WindowEvent::focus_lost);
      });

  for (const lib::WindowConfig& w : context.config.windows) {
    if (!w.create) continue;
    const host::WindowSpec spec{w.label, w.url, w.title, w.width, w.height, false};
    WindowExtras extras{w.min_width, w.min_height, w.maximized, {}};
    if (w.label == lib::kMainWindow && launch_facts) {
      extras.launch_facts_json = launch_facts();
      util::startup_mark("launch-facts");
    }
    if (auto made = shell_->create_window(spec, extras); !made) {
      fatal("setting up the application failed: " + made.error());
      return 101;  // a `fatal` that returns
    }
  }
  util::startup_mark("windows");
  // GTK and the web engine's processes, launched with the first window, have read it;
  // the programs Orvane starts later (a browser, the sound settings) get the user's
  // environment.
  if (options_.unset_gdk_gl) g_unsetenv("GDK_GL");
  // The first work of the event loop, before it handles any page call or window event.
  shell_->post_to_main([setup = std::move(setup)] {
    util::startup_mark("setup");
    setup();
    util::startup_mark("setup-done");
  });
  shell_->run();
  return 0;
}

}  // namespace orvane::shell
