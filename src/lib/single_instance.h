// One running copy of the program per data folder. The first start holds the folder's
// instance lock and listens for later starts; a later start asks that copy to bring its
// main window forward and ends, before it opens the database or starts any task.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/instance_lock.h"
#include "platform/show_request.h"
#include "state/app_fwd.h"

namespace orvane::lib {

struct InstanceClaim {
  // Another process holds the data folder: this one has asked it to show its window and
  // ends now.
  bool handed_over = false;
  std::optional<platform::InstanceLock> lock;
  // Where later starts are heard; none when it could not be made (logged).
  std::unique_ptr<platform::ShowRequestListener> listener;
};

// Creates the data folder `dir` when missing and takes its instance lock, or hands over to
// the copy that holds it ("[orvane] already running; bringing its window forward"). Without
// a folder, or where the lock cannot be had for another reason (logged), the start goes on
// unguarded and the later steps report what is wrong with the folder.
InstanceClaim claim_data_folder(const std::expected<std::filesystem::path, std::string>& dir);

// Brings the main window of `app` forward, from the event loop, whenever a later start asks.
void serve_later_starts(InstanceClaim& claim, state::App& app);

}  // namespace orvane::lib
