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

namespace {

// The message of a start-up that cannot go on, in a dialog that waits for the user;
// nothing without a display.
void show_fatal_dialog(std::string_view message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const auto text = orvane::lib::fatal_dialog_text(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             text.primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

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
  return orvane::lib::run(desktop, show_fatal_dialog);
}
