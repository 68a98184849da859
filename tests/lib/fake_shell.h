// A host::Shell for tests: windows are labels in a set, every operation is recorded, and
// any operation on any label can be made to fail with a given text. Thread-safe, so task
// commands may use it from the pool while the test reads it afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/shell.h"

namespace orvane::fakes {

class FakeShell : public host::Shell {
 public:
  struct Event {
    std::optional<std::string> label;  // none: sent to every window
    std::string event;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  struct Position {
    std::string label;
    double x, y;
  };

  // ---- Set-up --------------------------------------------------------------------

  void add_window(std::string label, bool focused = false) {
    std::lock_guard lock(mutex_);
    focused_[label] = focused;
    listens_to_all_.insert(label);
    windows_.insert(std::move(label));
  }
  void set_focused(const std::string& label, bool focused) {
    std::lock_guard lock(mutex_);
    focused_[label] = focused;
  }
  void set_monitor(std::optional<host::Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
  }
  // Makes `op` ("create", "show", "hide", "unminimize", "focus", "is_focused",
  // "position", "open_url") on `label` fail with `error` from now on.
  void fail(std::string op, std::string label, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[{std::move(op), std::move(label)}] = std::move(error);
  }

  // Plays the user's browser: called with every URL that open_url opens, before it returns.
  void set_browser(std::function<void(const std::string&)> browser) {
    std::lock_guard lock(mutex_);
    browser_ = std::move(browser);
  }

  // ---- What happened -------------------------------------------------------------

  // One line per operation, "op label", in call order (has_window and the monitor query
  // are not recorded).
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Position> positions() const {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<host::WindowSpec> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  bool visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return visible_.contains(label);
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // Runs the functions handed to post_to_main, in order; returns how many ran.
  int run_posted() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mutex_);
      fns.swap(posted_);
    }
    for (auto& fn : fns) fn();
    return static_cast<int>(fns.size());
  }

  // Finishes the first load of the page of `label`: runs what waits for it, in order.
  void finish_page_load(const std::string& label) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mutex_);
      loaded_.insert(label);
      fns.swap(load_waiters_[label]);
    }
    for (auto& fn : fns) fn();
  }

  // The page of `label` reports its first screen drawn: runs what waits for it, in order.
  void finish_page_draw(const std::string& label) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mutex_);
      drawn_.insert(label);
      fns.swap(draw_waiters_[label]);
    }
    for (auto& fn : fns) fn();
  }
  // The time limits given to when_page_drawn, in call order.
  std::vector<std::chrono::milliseconds> draw_limits() const {
    std::lock_guard lock(mutex_);
    return draw_limits_;
  }
  // Every time limit of what waits for a drawn page has passed: runs what waits, in order.
  void expire_draw_limits() {
    std::map<std::string, std::vector<std::function<void()>>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(draw_waiters_);
    }
    for (auto& [label, fns] : waiting)
      for (auto& fn : fns) fn();
  }

  // The page of `label` starts to listen to `event`: runs what waits for that, in order.
  // Windows of add_window listen to every event; those made by create_window to none
  // until this is called.
  void start_listening(const std::string& label, const std::string& event) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mutex_);
      listening_.insert({label, event});
      fns.swap(listen_waiters_[{label, event}]);
    }
    for (auto& fn : fns) fn();
  }

  // ---- host::Shell ----------------------------------------------------------------

  void when_page_loaded(std::string_view label, std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      std::string l(label);
      if (windows_.contains(l) && !loaded_.contains(l)) {
        load_waiters_[l].push_back(std::move(fn));
        return;
      }
    }
    post_to_main(std::move(fn));
  }

  void when_page_drawn(std::string_view label, std::chrono::milliseconds limit,
                       std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      std::string l(label);
      draw_limits_.push_back(limit);
      if (windows_.contains(l) && !drawn_.contains(l)) {
        draw_waiters_[l].push_back(std::move(fn));
        return;
      }
    }
    post_to_main(std::move(fn));
  }

  void when_listening(std::string_view label, std::string_view event, std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      std::pair<std::string, std::string> key{std::string(label), std::string(event)};
      if (windows_.contains(key.first) && !listens_to_all_.contains(key.first) && !listening_.contains(key)) {
        listen_waiters_[key].push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::nullopt, std::string(event), std::move(payload_json)});
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), std::move(payload_json)});
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  host::ShellResult create_window(const host::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (auto e = record("create", spec.label)) return std::unexpected(*e);
    created_.push_back(spec);
    windows_.insert(spec.label);
    return {};
  }
  host::ShellResult show_window(std::string_view label) override {
    return window_op("show", label, [&](const std::string& l) { visible_.insert(l); });
  }
  host::ShellResult hide_window(std::string_view label) override {
    return window_op("hide", label, [&](const std::string& l) { visible_.erase(l); });
  }
  host::ShellResult unminimize_window(std::string_view label) override {
    return window_op("unminimize", label, [](const std::string&) {});
  }
  host::ShellResult focus_window(std::string_view label) override {
    return window_op("focus", label, [&](const std::string& l) { focused_[l] = true; });
  }
  std::expected<bool, std::string> is_window_focused(std::string_view label) override {
    std::lock_guard lock(mutex_);
    std::string l(label);
    if (auto e = record("is_focused", l)) return std::unexpected(*e);
    if (!windows_.contains(l)) return std::unexpected("no window " + l);
    return focused_[l];
  }
  host::ShellResult set_window_position(std::string_view label, double x, double y) override {
    std::lock_guard lock(mutex_);
    std::string l(label);
    if (auto e = record("position", l)) return std::unexpected(*e);
    if (!windows_.contains(l)) return std::unexpected("no window " + l);
    positions_.push_back({l, x, y});
    return {};
  }
  std::optional<host::Monitor> primary_monitor() override {
    std::lock_guard lock(mutex_);
    return monitor_;
  }
  host::ShellResult open_url(std::string_view url) override {
    std::function<void(const std::string&)> browser;
    {
      std::lock_guard lock(mutex_);
      if (auto e = record("open_url", std::string(url))) return std::unexpected(*e);
      browser = browser_;
    }
    if (browser) browser(std::string(url));
    return {};
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("restart");
    ++restarts_;
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("quit");
  }

 private:
  // Records "op label" and gives the failure set for it, if any. Caller holds mutex_.
  std::optional<std::string> record(const std::string& op, const std::string& label) {
    calls_.push_back(op + " " + label);
    if (auto it = failures_.find({op, label}); it != failures_.end()) return it->second;
    return std::nullopt;
  }

  template <class F>
  host::ShellResult window_op(const std::string& op, std::string_view label, F&& effect) {
    std::lock_guard lock(mutex_);
    std::string l(label);
    if (auto e = record(op, l)) return std::unexpected(*e);
    if (!windows_.contains(l)) return std::unexpected("no window " + l);
    effect(l);
    return {};
  }

  std::function<void(const std::string&)> browser_;
  mutable std::mutex mutex_;
  std::set<std::string> windows_;
  std::set<std::string> visible_;
  std::set<std::string> loaded_;
  std::map<std::string, std::vector<std::function<void()>>> load_waiters_;
  std::set<std::string> drawn_;
  std::map<std::string, std::vector<std::function<void()>>> draw_waiters_;
  std::vector<std::chrono::milliseconds> draw_limits_;
  std::set<std::string> listens_to_all_;
  std::set<std::pair<std::string, std::string>> listening_;
  std::map<std::pair<std::string, std::string>, std::vector<std::function<void()>>> listen_waiters_;
  std::map<std::string, bool> focused_;
  std::optional<host::Monitor> monitor_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::vector<std::string> calls_;
  std::vector<Position> positions_;
  std::vector<Event> events_;
  std::vector<host::WindowSpec> created_;
  std::vector<std::function<void()>> posted_;
  int restarts_ = 0;
};

}  // namespace orvane::fakes
