// The desktop program's window system as start-up drives it: the GTK shell, the bridge
// to the pages, and the event loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/run.h"
#include "shell/bridge.h"
#include "shell/gtk_shell.h"

namespace orvane::shell {

struct DesktopOptions {
  std::vector<std::string> argv;  // the program's arguments
  bool automation = false;        // --automation: WebKitWebDriver may drive the windows
  // GDK_GL was set to "disable" for the start of GTK and of the web engine's processes
  // only, and goes once the first window has launched them.
  bool unset_gdk_gl = false;
};

class GtkDesktop final : public lib::Desktop {
 public:
  explicit GtkDesktop(DesktopOptions options);

  host::Shell& shell() override { return *shell_; }
  bool automation() const override { return options_.automation; }
  int run(const lib::AppContext& context, std::function<bool(ipc::Call, ipc::Answer)> invoke,
          std::function<void(std::string_view, lib::WindowEvent)> on_window_event,
          std::function<void()> setup, std::function<std::string()> launch_facts,
          std::function<void(std::string_view message)> fatal) override;

 private:
  DesktopOptions options_;
  std::shared_ptr<GtkShell> shell_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace orvane::shell
