// The web engine alone, as the reference of the web benchmarks: one window with one web
// view set up as the program sets up its own (no GPU compositing, GTK's GL left off while
// GTK and the web process start), showing a page of a few bytes. What it costs is what
// any page costs on this machine before a line of Orvane's runs.
//
//   engine_floor start       the page is a heading; prints "painted <Unix ms> <navigation
//                            start, Unix ms>" once its first frame is drawn, and exits
//   engine_floor dot-steps   the page is the live screen's 8 px dot, pulsing as it does
//                            there: stepped by a timer, ten frames a second
//   engine_floor dot-css     the same dot pulsing as a style animation
//
// The dot pages run until the process is killed; the caller measures the web process.
// With ORVANE_STARTUP_TRACE set it marks its steps as the program marks the same ones
// (util/startup_trace.h), for the start-up benchmark.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "util/startup_trace.h"

namespace {

constexpr const char* kStartPage =
    "<!doctype html><html><body><h1>Orvane</h1><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'painted ' + (performance.timeOrigin + performance.now()) + ' ' + performance.timeOrigin; }));"
    "</script></body></html>";

// The live screen's pulse: 1.4 s, ease-in-out, opacity 1 to 0.45 and scale 1 to 0.92 at the
// middle; the stepped form stops at 0.99 as the live screen does, so the dot keeps its layer.
constexpr const char* kDotSteps =
    "<!doctype html><html><body><div id='dot' style='width:8px;height:8px;border-radius:4px;"
    "background:#dc2626;margin:40px'></div><script>"
    "const dot = document.getElementById('dot');"
    "const ease = (x) => { let lo = 0, hi = 1; const b = (t, p, q) => 3*p*t*(1-t)**2 + 3*q*t*t*(1-t) + t**3;"
    "  for (let i = 0; i < 20; i++) { const m = (lo + hi) / 2; if (b(m, 0.42, 0.58) < x) lo = m; else hi = m; }"
    "  return b((lo + hi) / 2, 0, 1); };"
    "setInterval(() => { const p = (performance.now() % 1400) / 1400;"
    "  const k = p < 0.5 ? ease(p * 2) : 1 - ease((p - 0.5) * 2);"
    "  dot.style.opacity = Math.min(0.99, 1 - 0.55 * k).toFixed(3);"
    "  dot.style.transform = 'scale(' + (1 - 0.08 * k).toFixed(3) + ')'; }, 100);"
    "</script></body></html>";

constexpr const char* kDotCss =
    "<!doctype html><html><head><style>"
    "@keyframes pulse { 0%, 100% { opacity: 1; transform: scale(1) } 50% { opacity: 0.45; transform: scale(0.92) } }"
    "#dot { width: 8px; height: 8px; border-radius: 4px; background: #dc2626; margin: 40px;"
    " animation: pulse 1.4s ease-in-out infinite }"
    "</style></head><body><div id='dot'></div></body></html>";

// The page's own clock names its frame and its navigation start.
void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || !std::string_view(title).starts_with("painted ")) return;
  orvane::util::startup_mark("title");
  std::printf("%s\n", title);
  std::fflush(stdout);
  gtk_main_quit();
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kSteps[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
  orvane::util::startup_mark(std::string(kSteps[event]) + " main");
}

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  orvane::util::startup_mark("drawn main");
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const char* page = mode == "start" ? kStartPage : mode == "dot-steps" ? kDotSteps : mode == "dot-css" ? kDotCss : nullptr;
  if (!page) {
    std::fprintf(stderr, "usage: engine_floor start|dot-steps|dot-css\n");
    return 2;
  }
  orvane::util::startup_mark("main");
  g_setenv("GDK_GL", "disable", TRUE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "engine_floor: cannot open the display\n");
    return 1;
  }
  orvane::util::startup_mark("gtk-init");
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  orvane::util::startup_mark("web-context");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  if (orvane::util::startup_tracing()) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), nullptr);
  }
  orvane::util::startup_mark("load-uri main");
  webkit_web_view_load_html(view, page, "about:blank");
  gtk_widget_show_all(window);
  orvane::util::startup_mark("shown main");
  g_unsetenv("GDK_GL");
  gtk_main();
  return 0;
}
