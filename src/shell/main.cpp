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

int main(int argc, char** argv) {
  orvane::shell::DesktopOptions options;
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
