// One running copy of the program per data folder. The first start holds the folder's
// instance lock and listens for later starts; a later start asks that copy to bring its
// main window forward and ends, before it opens the database or starts any task. A copy
// that is ending no longer listens: a start then waits for it to end and runs itself.
#pragma once

#include <chrono>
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
  // Another process holds the data folder: this one ends now with this code, 0 when that
  // copy answered that it shows its window.
  std::optional<int> end_with;
  std::optional<platform::InstanceLock> lock;
  // Where later starts are heard; none when it could not be made (logged).
  std::unique_ptr<platform::ShowRequestListener> listener;
};

// How long a start waits for the lock of a copy that is ending.
inline constexpr std::chrono::milliseconds kEndingCopyLimit{20000};

// Creates the data folder `dir` when missing and takes its instance lock, or hands over to
// the copy that holds it once that copy answers ("[orvane] already running; bringing its
// window forward"). A copy that does not listen (it is ending) is waited for, at most
// `ending_limit`; one that does not answer within `answer_limit` (stopped, hung) is left
// alone and this start ends with code 1, as it does when the wait runs out. Without a
// folder, or where the lock cannot be had for another reason (logged), the start goes on
// unguarded and the later steps report what is wrong with the folder.
InstanceClaim claim_data_folder(const std::expected<std::filesystem::path, std::string>& dir,
                                std::chrono::milliseconds answer_limit = platform::kShowAnswerLimit,
                                std::chrono::milliseconds ending_limit = kEndingCopyLimit);

// Brings the main window of `app` forward, from the event loop, whenever a later start asks.
void serve_later_starts(InstanceClaim& claim, state::App& app);

}  // namespace orvane::lib
