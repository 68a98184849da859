// A window shell without windows for the benchmarks: every window operation succeeds and
// does nothing. Work posted to the event loop is run at once when `run_posted` is set
// (the summaries post their page updates there), else dropped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/shell.h"

namespace orvane::bench {

class NoWindows final : public host::Shell {
 public:
  explicit NoWindows(bool run_posted = false) : run_posted_(run_posted) {}
  void post_to_main(std::function<void()> fn) override {
    if (run_posted_) fn();
  }
  // No window has a page: what waits for one runs as posted work does.
  void when_page_loaded(std::string_view, std::function<void()> fn) override { post_to_main(std::move(fn)); }
  void when_page_drawn(std::string_view, std::chrono::milliseconds, std::function<void()> fn) override {
    post_to_main(std::move(fn));
  }
  void when_listening(std::string_view, std::string_view, std::function<void()> fn) override { fn(); }
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
  bool has_window(std::string_view) override { return false; }
  host::ShellResult create_window(const host::WindowSpec&) override { return {}; }
  host::ShellResult show_window(std::string_view) override { return {}; }
  host::ShellResult hide_window(std::string_view) override { return {}; }
  host::ShellResult unminimize_window(std::string_view) override { return {}; }
  host::ShellResult focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_window_focused(std::string_view) override { return false; }
  host::ShellResult set_window_position(std::string_view, double, double) override { return {}; }
  std::optional<host::Monitor> primary_monitor() override { return std::nullopt; }
  host::ShellResult open_url(std::string_view) override { return {}; }
  void restart() override {}
  void quit() override {}

 private:
  bool run_posted_;
};

}  // namespace orvane::bench
