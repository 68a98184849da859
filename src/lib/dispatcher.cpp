#include "lib/dispatcher.h"

#include <memory>
#include <utility>

#include "lib/app.h"
#include "lib/aux_windows.h"

namespace orvane::lib {

namespace detail {

namespace {

// "invalid args `key` for command `name`: why". The value itself is never quoted: it may
// be a password or a provider key.
bool fail(const Call& call, const ParamSpec& spec, std::string_view why, std::string& error) {
  error = "invalid args `";
  error += spec.key;
  error += "` for command `";
  error += call.command;
  error += "`: ";
  error += why;
  return false;
}

bool wrong_type(const Call& call, const ParamSpec& spec, const json::Value& v,
                std::string_view expected, std::string& error) {
  std::string why = "invalid type: ";
  why += json::kind_name(v);
  why += ", expected ";
  why += expected;
  return fail(call, spec, why, error);
}

// Points `out` at the value under the parameter's key, or at nothing when the key is
// absent; fails when the arguments are no object at all.
bool lookup(const Call& call, const ParamSpec& spec, const json::Value*& out, std::string& error) {
  out = nullptr;
  if (!call.args.is_object()) return fail(call, spec, "the arguments are not a JSON object", error);
  const auto& obj = call.args.get_ref<const json::Object&>();
  if (auto it = obj.find(std::string(spec.key)); it != obj.end()) out = &it->second;
  return true;
}

bool missing(const Call& call, const ParamSpec& spec, std::string& error) {
  std::string why = "command ";
  why += call.command;
  why += " missing required key ";
  why += spec.key;
  return fail(call, spec, why, error);
}

}  // namespace

bool decode(const Call& call, const ParamSpec& spec, std::string& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  if (!v) return missing(call, spec, error);
  if (!v->is_string()) return wrong_type(call, spec, *v, "a string", error);
  out = v->get_ref<const std::string&>();
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, std::optional<std::string>& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return wrong_type(call, spec, *v, "a string", error);
  out = v->get_ref<const std::string&>();
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, std::optional<std::int64_t>& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (!std::in_range<std::int64_t>(n))
      return fail(call, spec, "invalid value: integer out of range, expected i64", error);
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return true;
  }
  // A fraction or an exponent makes a float in the parser, 5.0 included.
  return wrong_type(call, spec, *v, "i64", error);
}

bool decode(const Call& call, const ParamSpec& spec, std::optional<double>& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return wrong_type(call, spec, *v, "f64", error);
  out = v->get<double>();
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, records::TemplateInput& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  if (!v) return missing(call, spec, error);
  auto record = json::read<records::TemplateInput>(*v);
  if (!record) return fail(call, spec, record.error(), error);
  out = std::move(*record);
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, ChannelPtr& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  if (!v) return missing(call, spec, error);
  if (!v->is_string()) return wrong_type(call, spec, *v, "a string", error);
  // A channel reference is not secret, so the value is quoted.
  const std::string& text = v->get_ref<const std::string&>();
  const std::optional<std::int64_t> id = channel_reference_id(text);
  if (!id) {
    return fail(call, spec,
                "invalid channel value `" + text + "`, expected a string in the `" + std::string(kChannelPrefix) +
                    "ID` format",
                error);
  }
  if (call.resolve_channel) out = call.resolve_channel(*id);
  if (!out) return fail(call, spec, "unknown channel", error);
  return true;
}

std::expected<std::shared_ptr<db::Pool>, std::string> write_pool(App& app, std::string_view command) {
  if (auto pool = app.pool.load()) return pool;
  return std::unexpected("command `" + std::string(command) + "`: the database is not open");
}

}  // namespace detail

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
  commands.add<"host_platform">([](App&) -> std::expected<std::string, std::string> { return "windows"; });
  commands.add<"system_audio_backend">([](App&) -> std::expected<std::string, std::string> { return "loopback"; });
  commands.add<"participants_permission">([](App&) -> std::expected<bool, std::string> { return false; });
}

}  // namespace orvane::lib
