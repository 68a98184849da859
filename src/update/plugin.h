// The updater's calls from the pages ("plugin:updater|check", "|download", "|install"),
// each run on a thread of its own (they wait on the update server) and answered from there.
//
//   check     {}                  -> null, or {rid, version, currentVersion, date, body, rawJson}
//   download  {rid}               -> the package id (a number)
//   install   {rid, bytes}        -> null; refused while a meeting records or while a
//                                    transcript or a summary is being made
//
// and the page's restart after an install ("plugin:process|restart"), refused in the same
// cases.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app.h"
#include "update/updater.h"

namespace orvane::update {

inline constexpr std::string_view kUnavailable = "updater unavailable";

bool is_updater_call(std::string_view command);

// Why `action` ("install the update", "restart") must wait now, or none.
std::optional<std::string> busy_refusal(state::App& app, std::string_view action = "install the update");

bool is_restart_call(std::string_view command);

// The page's restart: refused as busy_refusal says; otherwise it answers null, asks
// start-up to start the program again once the event loop and the runtime have ended,
// and quits the event loop.
void run_restart_call(state::App& app, ipc::Answer answer);

// The program's updater for the manifest at `endpoint` signed by `pubkey_base64`, replacing
// the running program's file; null (and a log line) when either is missing or unusable.
// `test_run`: plain http to 127.0.0.1 is allowed (the end-to-end suite's fake server).
std::shared_ptr<Updater> make_updater(const std::string& endpoint, const std::string& pubkey_base64,
                                      bool test_run);

// Answers one updater call; `updater` is null when this build has no update manifest.
void run_updater_call(state::App& app, std::shared_ptr<Updater> updater, ipc::Call call, ipc::Answer answer);

}  // namespace orvane::update
