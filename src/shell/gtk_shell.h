// The window shell of the desktop program: GTK 3 windows, each holding one WebKitGTK
// web view, all sharing one web process and one web context.
//
// Every GTK and WebKit call happens on the thread that created the shell (the event-loop
// thread). The host::Shell operations may be called from any thread: from elsewhere they
// are handed to the event loop and their result is waited for. Work handed over after
// the event loop has stopped is dropped, and such a call reports the loop as stopped.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/shell.h"
#include "ipc/channel.h"
#include "shell/scheme.h"

namespace orvane::shell {

// The page of a window that sent a request: the window's label and which document of
// it (a reload makes a new one), so that answers never reach a later document.
struct PageId {
  std::string label;
  std::uint64_t document = 0;
};

// The answer to one request of a page. Answer once, from any thread; a reply dropped
// without an answer tells the page so.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(std::string value_json) = 0;
  virtual void err(std::string text) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// Receives the requests of the application's own pages, on the event-loop thread.
// `request` is the parsed request object.
using RequestHandler = std::function<void(const PageId& page, nlohmann::json request, ReplyPtr reply)>;

// Told when a window gains or loses the keyboard focus, on the event-loop thread.
using FocusHandler = std::function<void(std::string_view label, bool focused)>;

struct ShellOptions {
  std::vector<std::string> argv;  // the program's arguments, for restart()
  std::string version;            // put into every page as window.__ORVANE__.version
  std::string page_settings_json; // put into every page as window.__ORVANE__.settings
  std::string platform;           // put into every page as window.__ORVANE__.platform
  AssetLookup assets;
  std::string content_policy;     // sent with every served file
  bool automation = false;        // let WebKitWebDriver control the windows
  // Where the web engine keeps its storage (local storage, cookies) and its cache; a
  // session without a storage folder keeps nothing.
  std::optional<std::filesystem::path> storage_dir, cache_dir;
};

// Settings of a normal window beyond what host::WindowSpec carries.
struct WindowExtras {
  int min_width = 0, min_height = 0;
  bool maximized = false;
  // Put into the window's first document only, as window.__ORVANE__.launch; empty: none.
  std::string launch_facts_json;
};

class GtkShell final : public host::Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  // On the thread that will run the event loop. Nothing of GTK or WebKit is touched
  // until start().
  static std::shared_ptr<GtkShell> create(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Makes the web context; after gtk_init, before the first window.
  void start();

  void set_request_handler(RequestHandler handler);
  void set_focus_handler(FocusHandler handler);

  // Creates a window with the extras; the first window created holds the web process
  // that the others share.
  host::ShellResult create_window(const host::WindowSpec& spec, const WindowExtras& extras);

  // Runs the event loop until quit() (or until the main window is closed).
  void run();
  void quit() override;

  // host::Shell
  void post_to_main(std::function<void()> fn) override;
  void when_page_loaded(std::string_view label, std::function<void()> fn) override;
  void when_page_drawn(std::string_view label, std::chrono::milliseconds limit,
                       std::function<void()> fn) override;
  void when_listening(std::string_view label, std::string_view event, std::function<void()> fn) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  host::ShellResult create_window(const host::WindowSpec& spec) override;
  host::ShellResult show_window(std::string_view label) override;
  host::ShellResult hide_window(std::string_view label) override;
  host::ShellResult unminimize_window(std::string_view label) override;
  host::ShellResult focus_window(std::string_view label) override;
  std::expected<bool, std::string> is_window_focused(std::string_view label) override;
  host::ShellResult set_window_position(std::string_view label, double logical_x,
                                       double logical_y) override;
  std::optional<host::Monitor> primary_monitor() override;
  host::ShellResult open_url(std::string_view url) override;
  void restart() override;

  // Event-loop thread only; used by the bridge.
  // A new listener of `event` in `page`; nothing when that document has gone.
  std::optional<int> listen(const PageId& page, std::string_view event);
  void unlisten(const PageId& page, std::string_view event, int id);
  // The page reports that it has drawn its first screen.
  void page_drawn(const PageId& page);
  // Starts moving the window with the pointer button that is held on it.
  host::ShellResult start_dragging(std::string_view label);
  // The channel `id` of `page`, for a command to send progress messages on.
  ipc::ChannelPtr channel(const PageId& page, std::int64_t id);
  // Evaluates one channel message (or, without a payload, the end mark) in the page,
  // when that document is still loaded.
  void deliver_channel_message(const PageId& page, std::int64_t id, std::uint64_t seq,
                               std::optional<std::string_view> payload_json);

  // A PNG of what the window's view shows; `done` runs on the event-loop thread.
  void snapshot_png(std::string_view label,
                    std::function<void(std::expected<std::string, std::string>)> done);

  // Under automation: the paths of every asset served to the window's view since it was
  // made, in order; nothing otherwise.
  std::vector<std::string> served_paths(std::string_view label);
  // Under automation, the commands the pages of window `label` invoked, in order.
  std::vector<std::string> invoked_commands(std::string_view label);

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

 private:
  struct Window;
  class PageReply;

  explicit GtkShell(ShellOptions options);

  // Runs `fn` on the event-loop thread and gives its result; `stopped` when the loop
  // has stopped before it could run.
  template <class T, class F>
  T on_loop(F fn, T stopped);
  static gboolean drain_queue(gpointer self);

  Window* find(std::string_view label);
  host::ShellResult window_op(std::string_view label, void (*op)(GtkWindow*));
  void evaluate(Window& w, const std::string& script);
  host::ShellResult create_window_now(const host::WindowSpec& spec, const WindowExtras& extras);
  WebKitUserContentManager* new_content_manager(Window& w, const std::string& launch_facts_json);
  WebKitWebView* new_view(Window& w);
  void make_auxiliary(Window& w, int width, int height);
  void emit_now(std::optional<std::string_view> label, std::string_view event,
                const std::string& payload_json);

  // GTK and WebKit signal handlers.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer window);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer window);
  static void on_active_changed(GObject*, GParamSpec*, gpointer window);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window);
  static void on_view_close(WebKitWebView*, gpointer window);
  void close_window(Window& w);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer window);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  ShellOptions options_;
  const std::thread::id loop_thread_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  WebKitWebView* process_view_ = nullptr;  // the first view; later ones share its process
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // loop thread
  RequestHandler request_handler_;
  FocusHandler focus_handler_;
  GMainLoop* loop_ = nullptr;

  // Work handed to the event loop, run in the order it was handed over.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  guint queue_source_ = 0;
  bool stopped_ = false;

  // Labels of the windows, readable from any thread.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

}  // namespace orvane::shell
