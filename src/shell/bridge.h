// The native end of the page bridge: routes each request of an application page (a
// command call, a subscription, an event for another window, a window operation, the
// opener, restart, the version) and answers it.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/permissions.h"
#include "lib/dispatcher.h"
#include "shell/gtk_shell.h"

namespace orvane::shell {

class Bridge {
 public:
  struct Options {
    std::string version;
    // Accept the test commands of the end-to-end suite (only with --automation).
    bool test_commands = false;
  };

  // `invoke` runs a command and answers it; false when no command has the name.
  Bridge(GtkShell& shell, const ipc::PermissionTables& permissions,
         std::function<bool(ipc::Call, ipc::Answer)> invoke, Options options);

  // One request of an application page, on the event-loop thread. Nothing of a request
  // is ever logged: command arguments carry passwords and keys.
  void handle(const PageId& page, nlohmann::json request, ReplyPtr reply);

 private:
  void invoke(const PageId& page, nlohmann::json& request, const ReplyPtr& reply);
  void window(const PageId& page, const nlohmann::json& request, const ReplyPtr& reply);
  void updater(const PageId& page, nlohmann::json& request, const ReplyPtr& reply);

  GtkShell& shell_;
  const ipc::PermissionTables& permissions_;
  std::function<bool(ipc::Call, ipc::Answer)> invoke_;
  Options options_;
};

}  // namespace orvane::shell
