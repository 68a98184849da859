// The desktop program.
//
//   orvane                the application
//   orvane --automation   the same, with its windows open to WebKitWebDriver
#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/run.h"
#include "shell/desktop.h"
#include "util/startup_trace.h"

int main(int argc, char** argv) {
  orvane::util::startup_mark("main");
  orvane::shell::DesktopOptions options;
  // The windows draw through cairo (the web views composite nothing on the GPU), so GTK's
  // own GL support would only cost the start its GLX set-up: Mesa and LLVM loaded and
  // their drivers probed, some 100 ms where the renderer is Mesa's software one. The web
  // process starts GTK too and pays the same again on the way to the first page, so the
  // setting stays until the first window has launched it. Set here, before any thread runs
  // that could read the environment meanwhile; a value the user set is kept.
  if (g_getenv("GDK_GL") == nullptr) options.unset_gdk_gl = g_setenv("GDK_GL", "disable", FALSE);
  for (int i = 0; i < argc; ++i) {
    options.argv.emplace_back(argv[i]);
    if (i > 0 && std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  // The small windows are placed and kept above through X11; under Wayland the session's
  // X server is used when it has one.
  gdk_set_allowed_backends("x11,*");
  orvane::shell::GtkDesktop desktop(std::move(options));
  return orvane::lib::run(desktop);
}
