#include "shell/gtk_shell.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include "json/value.h"
#include "shell/navigation.h"
#include "shell/page_channel.h"
#include "shell/protocol.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/startup_trace.h"

namespace orvane::shell {

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  bool auxiliary = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;

  // The script that gives the first document the launch facts, until that document
  // has committed; then it goes, so that no later document (a reload) sees them.
  WebKitUserScript* launch_script = nullptr;

  // Whether the first load has finished, and what waits for it.
  bool page_loaded = false;
  std::vector<std::function<void()>> load_waiters;

  // Whether the page has reported its first screen drawn, and what waits for that (each
  // also held by its time limit; whichever comes first runs and empties it).
  bool page_drawn = false;
  std::vector<std::shared_ptr<std::function<void()>>> drawn_waiters;

  // What waits for the page to listen to an event, by event.
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> listen_waiters;

  // Bumped whenever a new document commits; listeners and channels belong to one.
  std::uint64_t document = 0;
  std::map<std::string, std::set<int>, std::less<>> listeners;
  int last_listener = 0;
  std::map<std::int64_t, std::weak_ptr<PageChannel>> channels;

  // Under automation, the paths of the assets served to the view.
  std::vector<std::string> served;
  // Under automation, the commands its pages invoked.
  std::vector<std::string> invoked;

  // The pointer button held on the view, for start_dragging.
  struct Press {
    guint button;
    gint x_root, y_root;
    guint32 time;
  };
  std::optional<Press> held;
};

namespace {

// Runs what waits, unless its other trigger already has.
void run_once(std::function<void()>& waiting) {
  if (!waiting) return;
  std::function<void()> fn = std::move(waiting);
  waiting = nullptr;
  fn();
}

std::string no_window(std::string_view label) {
  return "no window with label " + std::string(label);
}

constexpr std::string_view kStopped = "the event loop has stopped";

// The start-up benchmark's mark of a window's first frame; the handler then goes.
gboolean mark_first_draw(GtkWidget* widget, cairo_t*, gpointer label) {
  util::startup_mark("drawn " + *static_cast<std::string*>(label));
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(mark_first_draw), label);
  return FALSE;
}

}  // namespace

// One pending answer to a page. The WebKit objects are only touched on the event-loop
// thread; ok() and err() hand the answer over from anywhere.
class GtkShell::PageReply final : public Reply {
 public:
  PageReply(std::weak_ptr<GtkShell> shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(std::move(shell)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PageReply() override {
    if (!answered_.load()) finish(err_reply("the command ended without an answer"));
  }

  void ok(std::string value_json) override { finish(ok_reply(value_json)); }
  void err(std::string text) override { finish(err_reply(text)); }

 private:
  void finish(std::string reply_json) {
    if (answered_.exchange(true)) return;
    auto send = [reply = reply_, context = context_, text = std::move(reply_json)] {
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      if (value != nullptr) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, "malformed reply");
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    std::shared_ptr<GtkShell> shell = shell_.lock();
    if (!shell) return;  // the process is ending; the page goes with it
    if (shell->on_loop_thread()) {
      send();
    } else {
      shell->post_to_main(std::move(send));
    }
  }

  std::weak_ptr<GtkShell> shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

std::shared_ptr<GtkShell> GtkShell::create(ShellOptions options) {
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(options)));
}

GtkShell::GtkShell(ShellOptions options)
    : options_(std::move(options)), loop_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    if (queue_source_ != 0) g_source_remove(queue_source_);
    queue_source_ = 0;
  }
  for (auto& [label, w] : windows_) {
    if (w->launch_script != nullptr) webkit_user_script_unref(w->launch_script);
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  windows_.clear();
  if (process_view_ != nullptr) g_object_unref(process_view_);
  if (settings_ != nullptr) g_object_unref(settings_);
  if (context_ != nullptr) g_object_unref(context_);
}

void GtkShell::start() {
  WebKitWebsiteDataManager* data = nullptr;
  if (options_.storage_dir && options_.cache_dir) {
    data = webkit_website_data_manager_new(
        "base-data-directory", options_.storage_dir->c_str(),
        "base-cache-directory", options_.cache_dir->c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The memory cache holds what a page preloads until the page uses it: the document
  // viewer's model keeps nothing unused, and every preloaded script and font was fetched
  // a second time when the page asked for it. This model also keeps a disk cache, in the
  // cache folder, of what comes over the network (the user's picture); the program's own
  // files never go there.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  ServedObserver served;
  if (options_.automation) {
    // The screen tests ask which files each window's page loaded.
    served = [this](WebKitWebView* view, std::string_view path) {
      for (auto& [label, w] : windows_) {
        if (w->view == view) w->served.emplace_back(path);
      }
    };
  }
  register_app_scheme(context_, options_.assets, options_.content_policy, std::move(served));

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  settings_ = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  // The pages are plain documents drawn well by the CPU; compositing on the GPU (or on
  // Mesa's software renderer where there is none) costs the web process some 75 MB.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void GtkShell::set_request_handler(RequestHandler handler) { request_handler_ = std::move(handler); }
void GtkShell::set_focus_handler(FocusHandler handler) { focus_handler_ = std::move(handler); }

// --- the event loop and work handed to it -----------------------------------------------

void GtkShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  // Nothing draws them any more, and the program may take a moment to end its work: a
  // window left up would sit there frozen.
  for (auto& [label, w] : windows_) {
    if (w->window != nullptr) gtk_widget_hide(w->window);
  }
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) gdk_display_flush(display);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped task may hand over work of its own.
  dropped.clear();
}

void GtkShell::quit() {
  post_to_main([this] {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  });
}

void GtkShell::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  if (stopped_) return;
  queue_.push_back(std::move(fn));
  if (queue_source_ == 0) {
    queue_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr);
  }
}

gboolean GtkShell::drain_queue(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mutex_);
    batch.swap(self->queue_);
    self->queue_source_ = 0;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

template <class T, class F>
T GtkShell::on_loop(F fn, T stopped) {
  if (on_loop_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return stopped;  // dropped: the loop stopped before it ran
  }
}

// --- windows --------------------------------------------------------------------------

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

host::ShellResult GtkShell::create_window(const host::WindowSpec& spec) {
  return create_window(spec, WindowExtras{});
}

host::ShellResult GtkShell::create_window(const host::WindowSpec& spec, const WindowExtras& extras) {
  return on_loop<host::ShellResult>(
      [&] { return create_window_now(spec, extras); },
      std::unexpected(std::string(kStopped)));
}

WebKitUserContentManager* GtkShell::new_content_manager(Window& w, const std::string& launch_facts_json) {
  // One content manager per window, so that a message tells which window sent it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string own_pages = app_page_url("*");
  const char* allow[] = {own_pages.c_str(), nullptr};
  // Scripts run in the order they were added: the launch facts after the globals.
  auto at_start = [&](const std::string& source) {
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  };
  WebKitUserScript* script =
      at_start(page_globals_script(w.label, options_.version, options_.page_settings_json, options_.platform));
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!launch_facts_json.empty()) {
    w.launch_script = at_start(launch_facts_script(launch_facts_json));
    webkit_user_content_manager_add_script(content, w.launch_script);
  }
  const std::string handler(kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), &w);
  return content;
}

WebKitWebView* GtkShell::new_view(Window& w) {
  GObject* view = nullptr;
  if (process_view_ != nullptr) {
    // A related view shares the web process, and takes the web context and the
    // automation flag from its relative.
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", process_view_,
                                 "user-content-manager", w.content, "settings", settings_,
                                 nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                 "user-content-manager", w.content, "settings", settings_,
                                 "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                 nullptr));
    process_view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), &w);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), &w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &w);
  return WEBKIT_WEB_VIEW(view);
}

// The small windows: undecorated, transparent, above the others, out of the taskbar and
// pager, on every workspace, exactly their size, and not focused when they appear.
void GtkShell::make_auxiliary(Window& w, int width, int height) {
  GtkWindow* window = GTK_WINDOW(w.window);
  // The same minimum and maximum: not resizable. (A window made non-resizable would take
  // the view's natural size, which follows the page.)
  GdkGeometry size{};
  size.min_width = size.max_width = width;
  size.min_height = size.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &size,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_stick(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
    gtk_widget_set_visual(w.window, rgba);
  }
  gtk_widget_set_app_paintable(w.window, TRUE);
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(w.view, &clear);
}

host::ShellResult GtkShell::create_window_now(const host::WindowSpec& spec,
                                             const WindowExtras& extras) {
  if (context_ == nullptr) return std::unexpected(std::string("the shell has not started"));
  if (find(spec.label) != nullptr) {
    return std::unexpected("a window with label " + spec.label + " exists");
  }
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = spec.label;
  w->auxiliary = spec.auxiliary;
  w->content = new_content_manager(*w, extras.launch_facts_json);
  w->view = new_view(*w);
  g_object_unref(w->content);  // the view holds it

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  if (spec.auxiliary) {
    make_auxiliary(*w, spec.width, spec.height);
  } else {
    if (extras.min_width > 0 || extras.min_height > 0) {
      gtk_widget_set_size_request(GTK_WIDGET(w->view), extras.min_width, extras.min_height);
    }
    if (extras.maximized) gtk_window_maximize(window);
  }
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), w.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());

  if (util::startup_tracing()) {
    g_signal_connect_data(window, "draw", G_CALLBACK(mark_first_draw), new std::string(spec.label),
                          [](gpointer label, GClosure*) { delete static_cast<std::string*>(label); },
                          static_cast<GConnectFlags>(0));
  }
  util::startup_mark("load-uri " + spec.label);
  webkit_web_view_load_uri(w->view, app_page_url(spec.page).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!spec.auxiliary) gtk_widget_show(w->window);
  util::startup_mark("shown " + spec.label);

  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(spec.label);
  }
  windows_.emplace(spec.label, std::move(w));
  return {};
}

void GtkShell::when_page_loaded(std::string_view label, std::function<void()> fn) {
  post_to_main([this, label = std::string(label), fn = std::move(fn)]() mutable {
    Window* w = find(label);
    if (w == nullptr || w->page_loaded) {
      fn();
    } else {
      w->load_waiters.push_back(std::move(fn));
    }
  });
}

void GtkShell::when_page_drawn(std::string_view label, std::chrono::milliseconds limit,
                               std::function<void()> fn) {
  post_to_main([this, label = std::string(label), limit, fn = std::move(fn)]() mutable {
    Window* w = find(label);
    if (w == nullptr || w->page_drawn) {
      fn();
      return;
    }
    auto waiting = std::make_shared<std::function<void()>>(std::move(fn));
    w->drawn_waiters.push_back(waiting);
    using Held = std::shared_ptr<std::function<void()>>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, limit.count())),
        [](gpointer held) -> gboolean {
          run_once(**static_cast<Held*>(held));
          return G_SOURCE_REMOVE;
        },
        new Held(std::move(waiting)), [](gpointer held) { delete static_cast<Held*>(held); });
  });
}

void GtkShell::page_drawn(const PageId& page) {
  Window* w = find(page.label);
  if (w == nullptr || w->page_drawn) return;
  w->page_drawn = true;
  // Run after this request, outside the bridge's handling of it.
  for (auto& waiting : w->drawn_waiters) {
    post_to_main([waiting = std::move(waiting)] { run_once(*waiting); });
  }
  w->drawn_waiters.clear();
}

void GtkShell::when_listening(std::string_view label, std::string_view event, std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  const bool now = on_loop<bool>(
      [&] {
        Window* w = find(label);
        if (w == nullptr) return true;
        if (auto it = w->listeners.find(event); it != w->listeners.end() && !it->second.empty()) return true;
        auto waiters = w->listen_waiters.find(event);
        if (waiters == w->listen_waiters.end()) {
          waiters = w->listen_waiters.emplace(std::string(event), std::vector<std::function<void()>>{}).first;
        }
        waiters->second.push_back([shared] { (*shared)(); });
        return false;
      },
      false);
  if (now) (*shared)();
}

host::ShellResult GtkShell::window_op(std::string_view label, void (*op)(GtkWindow*)) {
  return on_loop<host::ShellResult>(
      [&]() -> host::ShellResult {
        Window* w = find(label);
        if (w == nullptr) return std::unexpected(no_window(label));
        op(GTK_WINDOW(w->window));
        return {};
      },
      std::unexpected(std::string(kStopped)));
}

host::ShellResult GtkShell::show_window(std::string_view label) {
  return window_op(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

host::ShellResult GtkShell::hide_window(std::string_view label) {
  return window_op(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

host::ShellResult GtkShell::unminimize_window(std::string_view label) {
  return window_op(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

host::ShellResult GtkShell::focus_window(std::string_view label) {
  return window_op(label, [](GtkWindow* w) { gtk_window_present(w); });
}

std::expected<bool, std::string> GtkShell::is_window_focused(std::string_view label) {
  return on_loop<std::expected<bool, std::string>>(
      [&]() -> std::expected<bool, std::string> {
        Window* w = find(label);
        if (w == nullptr) return std::unexpected(no_window(label));
        return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
      },
      std::unexpected(std::string(kStopped)));
}

host::ShellResult GtkShell::set_window_position(std::string_view label, double logical_x,
                                               double logical_y) {
  return on_loop<host::ShellResult>(
      [&]() -> host::ShellResult {
        Window* w = find(label);
        if (w == nullptr) return std::unexpected(no_window(label));
        // GTK positions in logical pixels; the display server scales them.
        gtk_window_move(GTK_WINDOW(w->window), static_cast<gint>(std::lround(logical_x)),
                        static_cast<gint>(std::lround(logical_y)));
        return {};
      },
      std::unexpected(std::string(kStopped)));
}

std::optional<host::Monitor> GtkShell::primary_monitor() {
  return on_loop<std::optional<host::Monitor>>(
      []() -> std::optional<host::Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) monitor = gdk_display_get_monitor_at_point(display, 0, 0);
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        return host::Monitor{g.x * scale, g.y * scale, g.width * scale, g.height * scale,
                            static_cast<double>(scale)};
      },
      std::nullopt);
}

host::ShellResult GtkShell::start_dragging(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  // The press that asked for the drag may already have been released: then there is
  // nothing to drag.
  if (!w->held) return {};
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->held->button),
                             w->held->x_root, w->held->y_root, w->held->time);
  w->held.reset();
  return {};
}

// --- opener and restart -----------------------------------------------------------------

host::ShellResult GtkShell::open_url(std::string_view url) {
  if (!is_openable_url(url)) return std::unexpected("Not allowed to open url " + std::string(url));
  return on_loop<host::ShellResult>(
      [u = std::string(url)]() -> host::ShellResult {
        // GIO starts the user's handler with an argument list; no shell sees the URL.
        GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
        GError* error = nullptr;
        const gboolean opened =
            g_app_info_launch_default_for_uri(u.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
        g_object_unref(launch);
        if (opened) return {};
        std::string text = error != nullptr ? error->message : "cannot open " + u;
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(text));
      },
      std::unexpected(std::string(kStopped)));
}

void GtkShell::restart() {
  std::vector<char*> argv;
  for (std::string& a : options_.argv) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(const_cast<char*>("orvane"));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The program's file by name, so that the process keeps its name and a program file
  // replaced by an update starts as the new version; the running image if that fails.
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (!ec && !path.empty()) ::execv(path.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  util::log_line("[shell] restart failed: " + util::error_message(errno));
}

// --- events and channels ----------------------------------------------------------------

void GtkShell::evaluate(Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(
      w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        // The result is not needed; a page without the receiver just ignores the call.
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) g_object_unref(value);
      },
      nullptr);
}

void GtkShell::emit_now(std::optional<std::string_view> label, std::string_view event,
                        const std::string& payload_json) {
  for (auto& [l, w] : windows_) {
    if (label && l != *label) continue;
    auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty()) continue;
    evaluate(*w, event_calls(event, std::vector<int>(it->second.begin(), it->second.end()),
                             payload_json));
  }
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  post_to_main([this, e = std::string(event), p = std::move(payload_json)] {
    emit_now(std::nullopt, e, p);
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  post_to_main([this, l = std::string(label), e = std::string(event), p = std::move(payload_json)] {
    emit_now(l, e, p);
  });
}

std::optional<int> GtkShell::listen(const PageId& page, std::string_view event) {
  Window* w = find(page.label);
  if (w == nullptr || w->document != page.document) return std::nullopt;
  const int id = ++w->last_listener;
  auto it = w->listeners.find(event);
  if (it == w->listeners.end()) it = w->listeners.emplace(std::string(event), std::set<int>{}).first;
  it->second.insert(id);
  // What waited for this listener runs after the request that made it.
  if (auto waiters = w->listen_waiters.find(event); waiters != w->listen_waiters.end()) {
    for (auto& fn : waiters->second) post_to_main(std::move(fn));
    w->listen_waiters.erase(waiters);
  }
  return id;
}

void GtkShell::unlisten(const PageId& page, std::string_view event, int id) {
  Window* w = find(page.label);
  if (w == nullptr || w->document != page.document) return;
  auto it = w->listeners.find(event);
  if (it == w->listeners.end()) return;
  it->second.erase(id);
  if (it->second.empty()) w->listeners.erase(it);
}

ipc::ChannelPtr GtkShell::channel(const PageId& page, std::int64_t id) {
  Window* w = find(page.label);
  if (w == nullptr || w->document != page.document) {
    // The page has gone: a channel that leads nowhere.
    return std::make_shared<PageChannel>(std::weak_ptr<GtkShell>(), page, id);
  }
  // One channel object per page channel, so that its messages share one numbering.
  std::weak_ptr<PageChannel>& slot = w->channels[id];
  if (std::shared_ptr<PageChannel> existing = slot.lock()) return existing;
  auto made = std::make_shared<PageChannel>(weak_from_this(), page, id);
  slot = made;
  return made;
}

void GtkShell::deliver_channel_message(const PageId& page, std::int64_t id, std::uint64_t seq,
                                       std::optional<std::string_view> payload_json) {
  Window* w = find(page.label);
  if (w == nullptr || w->document != page.document) return;
  if (!payload_json) {
    auto it = w->channels.find(id);
    if (it != w->channels.end() && it->second.expired()) w->channels.erase(it);
  }
  evaluate(*w, channel_call(id, seq, payload_json));
}

std::vector<std::string> GtkShell::served_paths(std::string_view label) {
  Window* w = find(label);
  return w != nullptr ? w->served : std::vector<std::string>{};
}

std::vector<std::string> GtkShell::invoked_commands(std::string_view label) {
  Window* w = find(label);
  return w != nullptr ? w->invoked : std::vector<std::string>{};
}

void GtkShell::snapshot_png(std::string_view label,
                            std::function<void(std::expected<std::string, std::string>)> done) {
  Window* w = find(label);
  if (w == nullptr) {
    done(std::unexpected(no_window(label)));
    return;
  }
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (surface == nullptr) {
          std::string text = error != nullptr ? error->message : "no snapshot";
          if (error != nullptr) g_error_free(error);
          (*done)(std::unexpected(std::move(text)));
          return;
        }
        std::string png;
        cairo_surface_write_to_png_stream(
            surface,
            [](void* out, const unsigned char* bytes, unsigned int size) {
              static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), size);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        cairo_surface_destroy(surface);
        (*done)(std::move(png));
      },
      new Done(std::move(done)));
}

// --- signal handlers ----------------------------------------------------------------------

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  auto answer = std::make_shared<PageReply>(self->weak_from_this(), reply,
                                            jsc_value_get_context(value));
  // A text the strict reader refuses leaves the request null, which is answered as malformed.
  nlohmann::json request;
  if (gchar* text = jsc_value_to_json(value, 0)) {
    if (auto parsed = json::parse_value(text)) request = *std::move(parsed);
    g_free(text);
  }
  // Only the application's own pages reach the native side. Frames other than the top
  // one never load (the navigation policy refuses them) and the top frame never leaves
  // the application's pages, so the view's address names the sender.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (uri == nullptr || !is_app_url(uri)) {
    answer->err(refusal(request));
    return TRUE;
  }
  if (!request.is_object()) {
    answer->err("malformed request");
    return TRUE;
  }
  if (!self->request_handler_) {
    answer->err("the application is not ready");
    return TRUE;
  }
  if (self->options_.automation) {
    const auto op = request.find("op");
    const auto cmd = request.find("cmd");
    if (op != request.end() && *op == "invoke" && cmd != request.end() && cmd->is_string()) {
      w->invoked.push_back(cmd->get<std::string>());
    }
  }
  self->request_handler_(PageId{w->label, w->document}, std::move(request), std::move(answer));
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool link = webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      Navigation verdict = judge_navigation(uri != nullptr ? uri : "", link);
      // No page opens another window, not even one of the application's.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::allow) {
        verdict = Navigation::refuse;
      }
      if (verdict == Navigation::allow) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);
      if (verdict == Navigation::open_externally) {
        if (auto opened = w->shell->open_url(uri); !opened) {
          util::log_line("[shell] opening a link failed: " + opened.error());
        }
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A response for a frame inside the page: no page of this application has frames.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (util::startup_tracing()) {
    static constexpr const char* kSteps[] = {"load-started ", "load-redirected ", "load-committed ", "load-finished "};
    util::startup_mark(kSteps[event] + w->label);
  }
  if (event == WEBKIT_LOAD_FINISHED && !w->page_loaded) {
    w->page_loaded = true;
    // Run after this signal, outside the web view's own handling of the load.
    for (auto& fn : w->load_waiters) w->shell->post_to_main(std::move(fn));
    w->load_waiters.clear();
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // The first document has run its scripts by now.
  if (w->launch_script != nullptr) {
    webkit_user_content_manager_remove_script(w->content, w->launch_script);
    webkit_user_script_unref(w->launch_script);
    w->launch_script = nullptr;
  }
  // A new document: the old one's listeners and channels went with it.
  ++w->document;
  w->listeners.clear();
  for (auto& [id, channel] : w->channels)
    if (auto live = channel.lock()) live->mark_gone();
  w->channels.clear();
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean GtkShell::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    w->held = Window::Press{event->button, static_cast<gint>(event->x_root),
                            static_cast<gint>(event->y_root), event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    w->held.reset();
  }
  return FALSE;  // the page still gets the event
}

void GtkShell::on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->shell->focus_handler_) {
    w->shell->focus_handler_(w->label, gtk_window_is_active(GTK_WINDOW(window)) != FALSE);
  }
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->close_window(*w);
  return TRUE;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only the automation driver closes a view (the pages never call window.close()): it
  // does so when its session ends, and the program ends with it.
  if (w->shell->options_.automation) {
    if (w->shell->loop_ != nullptr) g_main_loop_quit(w->shell->loop_);
    return;
  }
  w->shell->close_window(*w);
}

void GtkShell::close_window(Window& w) {
  if (w.auxiliary) {
    // The small windows live as long as the program; closing one only hides it.
    gtk_widget_hide(w.window);
    return;
  }
  // Closing the main window ends the program.
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkShell::on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                          : "was ended";
  util::log_line("[shell] the web process of window " + w->label + " " + why);
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orvane");
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The driver asks for a browsing context to start in: the first (main) window.
  auto* self = static_cast<GtkShell*>(data);
  for (auto& [label, w] : self->windows_) {
    if (!w->auxiliary) return w->view;
  }
  return nullptr;
}

}  // namespace orvane::shell
