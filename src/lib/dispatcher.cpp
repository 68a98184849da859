#include "lib/dispatcher.h"

#include <memory>
#include <utility>

#include "lib/aux_windows.h"
#include "lib/launch.h"

namespace orvane::lib {

using ipc::kCommands;
using ipc::Run;
using ipc::find_command;

using ipc::Answer;
using ipc::Call;
using ipc::Reply;
using state::App;
using state::CommandRegistry;

namespace {

// Owns the answer of one call and makes sure it is given exactly once: a call whose task
// is dropped unrun (the runtime has shut down) is answered when the owner goes.
class Responder {
 public:
  Responder(Answer answer, std::string_view command) : answer_(std::move(answer)), command_(command) {}
  Responder(Responder&& o) noexcept
      : answer_(std::exchange(o.answer_, nullptr)), command_(std::move(o.command_)) {}
  Responder& operator=(Responder&&) = delete;
  ~Responder() {
    if (answer_) send(std::unexpected("command `" + command_ + "` ended without an answer"));
  }

  void send(Reply reply) {
    auto answer = std::exchange(answer_, nullptr);
    if (answer) answer(std::move(reply));
  }

 private:
  Answer answer_;
  std::string command_;
};

// Runs a body behind its decoding. Exceptions stop here, so that none reaches the
// event loop or the task pool, and the call still gets its answer.
Reply run(const CommandRegistry::Handler& handler, App& app, const Call& call) {
  try {
    return handler(app, call);
  } catch (...) {
    return std::unexpected("command `" + call.command + "` failed");
  }
}

}  // namespace

bool invoke_handler(App& app, Call call, Answer answer) {
  const std::size_t index = find_command(call.command);
  if (const CommandRegistry::DeferredHandler* deferred = app.commands.deferred(index)) {
    Responder responder(std::move(answer), call.command);
    app.runtime.spawn([&app, deferred, call = std::move(call), responder = std::move(responder)]() mutable {
      // Shared, so that whichever holder goes last answers a call that got no answer.
      auto shared = std::make_shared<Responder>(std::move(responder));
      try {
        (*deferred)(app, call, [shared](Reply reply) { shared->send(std::move(reply)); });
      } catch (...) {
        shared->send(std::unexpected("command `" + call.command + "` failed"));
      }
    });
    return true;
  }
  const CommandRegistry::Handler* handler = app.commands.handler(index);
  if (!handler) return false;

  Responder responder(std::move(answer), call.command);
  const Run how = kCommands[index].run;
  if (how == Run::at_once) {
    responder.send(run(*handler, app, call));
    return true;
  }
  auto job = [&app, handler, call = std::move(call), responder = std::move(responder)]() mutable {
    responder.send(run(*handler, app, call));
  };
  // A refused job goes with its responder, which answers the call.
  if (how == Run::deferred) (void)app.runtime.spawn_loop(std::move(job));
  else (void)app.runtime.spawn(std::move(job));
  return true;
}

void register_immediate_commands(CommandRegistry& commands) {
  using Done = std::expected<void, std::string>;
  commands.add<"pill_open_main">([](App& app) { return open_main_window(app); });
  commands.add<"pill_show">([](App& app) { return show_recording_pill(app); });
  commands.add<"pill_hide">([](App& app) { return hide_recording_pill(app); });
  commands.add<"detection_dismiss">([](App& app) -> Done {
    dismiss_detection(app);
    return {};
  });
  // The front end picks its platform paths by this answer. It knows "windows" and the
  // commands behind that path, which the Linux stand-ins serve; other answers would send
  // it down paths this program does not have.
  commands.add<"host_platform">([](App&) -> std::expected<std::string, std::string> {
    return std::string(kHostPlatform);
  });
  commands.add<"system_audio_backend">([](App&) -> std::expected<std::string, std::string> { return "loopback"; });
  commands.add<"participants_permission">([](App&) -> std::expected<bool, std::string> { return false; });
}

}  // namespace orvane::lib
