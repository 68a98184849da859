/*
 * Turns the pages' updater and restart calls into work on an Updater or the app, and the results
 * into reply text. The ids given out by a check and a download come back as arguments of the later
 * calls, so a page has to check, download and install in that order. busy_refusal gates both the
 * install and the restart and is asked afresh at each call. When make_updater yields null,
 * run_updater_call answers with kUnavailable and starts no thread.
 */
#include "update/plugin.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "ipc/permissions.h"
#include "json/value.h"
#include "summary/auto.h"
#include "transcribe/meeting_transcription.h"
#include "util/log.h"

namespace orvane::update {
namespace {

// Goes by the JSON type, not the value: 3 is taken, while 3.0 and "3" give none, as a missing key
// does.
std::optional<std::int64_t> id_field(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

ipc::Reply check(Updater& updater) {
  auto found = updater.check();
  if (!found) return std::unexpected(found.error());
  // The outer expected tells of a failure, the inner optional that nothing newer exists; the
  // second is a success, answered with the JSON text null.
  if (!*found) return std::string("null");
  const Release& r = (*found)->release;
  nlohmann::ordered_json j;
  j["rid"] = (*found)->id;
  j["version"] = r.version;
  j["currentVersion"] = util::to_string(updater.settings().current);
  j["date"] = r.date;
  j["body"] = r.notes;
  j["rawJson"] = json::parse_value(r.raw).value_or(json::Value());  // parse_manifest has read it already
  // With the default handler dump throws on invalid UTF-8, which release notes could contain;
  // replace writes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ipc::Reply run(state::App& app, Updater& updater, const ipc::Call& call) {
  if (call.command == ipc::plugin_command("updater", "check")) return check(updater);
  if (call.command == ipc::plugin_command("updater", "download")) {
    auto rid = id_field(call.args, "rid");
    if (!rid) return std::unexpected("download: `rid` is missing or mistyped");
    auto package = updater.download(*rid);
    if (!package) return std::unexpected(package.error());
    return std::to_string(*package);
  }
  if (call.command == ipc::plugin_command("updater", "install")) {
    auto rid = id_field(call.args, "rid");
    auto bytes = id_field(call.args, "bytes");
    if (!rid || !bytes) return std::unexpected("install: `rid` or `bytes` is missing or mistyped");
    // Only the install is held back by a recording or a running job; a check and a download leave
    // the program file alone.
    if (auto busy = busy_refusal(app)) return std::unexpected(*busy);
    if (auto done = updater.install(*rid, *bytes); !done) return std::unexpected(done.error());
    return std::string("null");
  }
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace

std::shared_ptr<Updater> make_updater(const std::string& endpoint, const std::string& pubkey_base64,
                                      bool test_run) {
  if (endpoint.empty()) return nullptr;
  auto key = parse_public_key_base64(pubkey_base64);
  if (!key) {
    util::log_line("[updater] off: " + key.error());
    return nullptr;
  }
  std::error_code ec;
  // The link names the running binary whatever argv[0] or the working directory says. It has to be
  // read before an install: once the file is replaced, Linux adds " (deleted)" to the link's text.
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || program.empty()) {
    util::log_line("[updater] off: cannot find the program file");
    return nullptr;
  }
  UpdaterSettings settings;
  settings.endpoint = endpoint;
  settings.key = *key;
  settings.current = util::parse_version(ORVANE_VERSION).value_or(util::Version{});
  settings.program = program;
  settings.allow_loopback_http = test_run;
  return std::make_shared<Updater>(std::move(settings));
}

bool is_updater_call(std::string_view command) { return command.starts_with("plugin:updater|"); }

std::optional<std::string> busy_refusal(state::App& app, std::string_view action) {
  // A meeting still being started counts as recording. The flag is read before the state, because
  // in the other order a start that finished between the two reads could be missed.
  bool recording = app.meeting_state.start_in_progress();
  if (auto state = app.meeting_state.lock()) {
    recording = recording || std::holds_alternative<state::Recording>(**state);
  } else {
    recording = true;  // a state we cannot read may hold a recording
  }
  // The first reason that applies is the one reported, for example "Cannot install the update
  // while a meeting records".
  const std::string cannot = "Cannot " + std::string(action) + " while ";
  if (recording) return cannot + "a meeting records";
  if (transcribe::any_meeting_run_held()) return cannot + "a transcript is being made";
  if (summary::any_summary_in_flight()) return cannot + "a summary is being made";
  return std::nullopt;
}

bool is_restart_call(std::string_view command) { return command == ipc::plugin_command("process", "restart"); }

void run_restart_call(state::App& app, ipc::Answer answer) {
  if (auto busy = busy_refusal(app, "restart")) {
    answer(std::unexpected(*busy));
    return;
  }
  // The exec itself is start-up's, after the runtime has shut down, as for relaunch_app.
  app.relaunch_requested.store(true);
  // Answered before quit, while the event loop still runs; the relaunch flag is already set by the
  // time the loop ends.
  answer(std::string("null"));
  app.shell.quit();
}

void run_updater_call(state::App& app, std::shared_ptr<Updater> updater, ipc::Call call, ipc::Answer answer) {
  if (!updater) {
    answer(std::unexpected(std::string(kUnavailable)));
    return;
  }
  // A check or a download waits on the update server: a thread of its own, so that no
  // task-pool thread is held meanwhile.
  const bool started =
      app.runtime.spawn_loop([&app, updater, call = std::move(call), answer = std::move(answer)]() mutable {
        // The thread shares ownership of the updater, but holds app only by reference, so app must
        // outlive it.
        answer(run(app, *updater, call));
      });
  (void)started;  // a runtime that has shut down drops the call with the page
}

}  // namespace orvane::update
