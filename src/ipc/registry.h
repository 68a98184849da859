// The command registry: the body of each front-end command, behind the decoding of its
// parameters. It knows nothing of the program it serves: `Context` is the handle a body
// gets first (the application's), and a command that declares the write pool gets it from
// `write_pool(context, command)`, found next to the context's type.
//
// Subsystems register their bodies by command name. A body takes the application
// handle, then the command's parameters decoded in table order, then the write pool when
// the command declares it:
//
//   commands.add<"get_meeting">([](App& app, std::string meeting_id,
//                                  std::shared_ptr<db::Pool> pool)
//                                   -> std::expected<std::optional<MeetingListItem>, std::string> {...});
//
// Parameter types: required string -> std::string; optional string ->
// std::optional<std::string>; optional integer -> std::optional<std::int64_t>; optional
// number -> std::optional<double>; TemplateInput record -> records::TemplateInput;
// progress channel -> ChannelPtr (never null). A body returns std::expected<T,
// std::string>: void answers null, JsonText is sent as it is, any other T is written by
// json::write. The error text goes to the page unchanged.
//
// A body may run on several threads at once (task commands are not serialised).
// Registration happens before the first call and never while calls run.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/channel.h"
#include "ipc/command_table.h"
#include "json/record.h"
#include "json/value.h"
#include "records/templates.h"

namespace orvane::db {
class Pool;
}

namespace orvane::ipc {

// A result that is already JSON text.
struct JsonText {
  std::string text;
};

// The answer of one call: the JSON text of the result, or the error text (which the
// shell sends to the page as a JSON string).
using Reply = std::expected<std::string, std::string>;
using Answer = std::move_only_function<void(Reply)>;

// Turns the id of a page's channel reference into the channel, or null when the page has
// no such channel. May be called from any thread.
using ChannelResolver = std::function<ChannelPtr(std::int64_t id)>;

struct Call {
  std::string command;
  json::Value args = json::Value::object();  // the page's arguments object
  std::string window;                        // label of the calling window
  ChannelResolver resolve_channel;
};

namespace detail {

template <std::size_t N>
struct CommandName {
  char text[N];
  consteval CommandName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Param K> struct ParamType;
template <> struct ParamType<Param::required_string> { using type = std::string; };
template <> struct ParamType<Param::optional_string> { using type = std::optional<std::string>; };
template <> struct ParamType<Param::optional_integer> { using type = std::optional<std::int64_t>; };
template <> struct ParamType<Param::optional_number> { using type = std::optional<double>; };
template <> struct ParamType<Param::template_input> { using type = records::TemplateInput; };
template <> struct ParamType<Param::progress_channel> { using type = ChannelPtr; };

template <std::size_t Command, std::size_t I>
using ParamOf = typename ParamType<kCommands[Command].params[I].kind>::type;

// Decoders: false with `error` set to the complete error text of the call.
bool decode(const Call& call, const ParamSpec& spec, std::string& out, std::string& error);
bool decode(const Call& call, const ParamSpec& spec, std::optional<std::string>& out, std::string& error);
bool decode(const Call& call, const ParamSpec& spec, std::optional<std::int64_t>& out, std::string& error);
bool decode(const Call& call, const ParamSpec& spec, std::optional<double>& out, std::string& error);
bool decode(const Call& call, const ParamSpec& spec, records::TemplateInput& out, std::string& error);
bool decode(const Call& call, const ParamSpec& spec, ChannelPtr& out, std::string& error);

template <class T>
Reply to_reply(std::expected<T, std::string>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) return std::string("null");
  else if constexpr (std::is_same_v<T, JsonText>) return std::move(result->text);
  else return json::write(*result);
}

template <class R> struct is_expected : std::false_type {};
template <class T> struct is_expected<std::expected<T, std::string>> : std::true_type {};

}  // namespace detail

template <class Context>
class CommandRegistry {
 public:
  // A registered body behind the decoding of its parameters.
  using Handler = std::function<Reply(Context&, const Call&)>;

  // Registers (or replaces) the body of the command `Name`; a name that is not a
  // command, or a body that does not take the command's parameters, does not compile.
  template <detail::CommandName Name, class F>
  void add(F body) {
    constexpr std::size_t index = find_command(Name.view());
    static_assert(index != kNoCommand, "no command has this name");
    if constexpr (index != kNoCommand) {
      constexpr std::size_t n = kCommands[index].params.size();
      handlers_[index] = make_handler<index>(std::move(body), std::make_index_sequence<n>{});
    }
  }

  // A body that answers later, for a task command whose work waits long (on the network):
  // it takes (Context&, the decoded parameters..., Answer), starts its work elsewhere and
  // returns at once, so it holds no task thread; the work answers from any thread. An
  // Answer dropped unanswered tells the page that the command ended without one.
  using DeferredHandler = std::function<void(Context&, const Call&, Answer)>;

  template <detail::CommandName Name, class F>
  void add_deferred(F body) {
    constexpr std::size_t index = find_command(Name.view());
    static_assert(index != kNoCommand, "no command has this name");
    if constexpr (index != kNoCommand) {
      static_assert(kCommands[index].run != Run::at_once && (kCommands[index].context & kWritePool) == 0,
                    "a body that answers later belongs to a command run as a task, without the write pool");
      constexpr std::size_t n = kCommands[index].params.size();
      deferred_[index] = make_deferred<index>(std::move(body), std::make_index_sequence<n>{});
    }
  }

  bool registered(std::string_view name) const {
    std::size_t i = find_command(name);
    return i != kNoCommand && (handlers_[i] != nullptr || deferred_[i] != nullptr);
  }

  // The body of command `index` (from find_command), or null when none is registered.
  const Handler* handler(std::size_t index) const {
    return index < kCommandCount && handlers_[index] ? &handlers_[index] : nullptr;
  }
  const DeferredHandler* deferred(std::size_t index) const {
    return index < kCommandCount && deferred_[index] ? &deferred_[index] : nullptr;
  }

 private:
  template <std::size_t Command, class F, std::size_t... I>
  static Handler make_handler(F body, std::index_sequence<I...>) {
    constexpr bool with_pool = (kCommands[Command].context & kWritePool) != 0;
    using Args = std::tuple<detail::ParamOf<Command, I>...>;
    if constexpr (with_pool) {
      static_assert(std::is_invocable_v<F&, Context&, detail::ParamOf<Command, I>..., std::shared_ptr<db::Pool>>,
                    "the body must take (Context&, the decoded parameters..., std::shared_ptr<db::Pool>)");
    } else {
      static_assert(std::is_invocable_v<F&, Context&, detail::ParamOf<Command, I>...>,
                    "the body must take (Context&, the decoded parameters...)");
    }
    return [body = std::move(body)](Context& app, const Call& call) mutable -> Reply {
      Args args;
      std::string error;
      [[maybe_unused]] const auto& params = kCommands[Command].params;
      // The fold stops at the first parameter that fails; later ones are not looked at.
      if (!(detail::decode(call, params[I], std::get<I>(args), error) && ...))
        return std::unexpected(std::move(error));
      if constexpr (with_pool) {
        auto pool = write_pool(app, kCommands[Command].name);
        if (!pool) return std::unexpected(std::move(pool.error()));
        using R = std::invoke_result_t<F&, Context&, detail::ParamOf<Command, I>..., std::shared_ptr<db::Pool>>;
        static_assert(detail::is_expected<R>::value, "the body must return std::expected<T, std::string>");
        return detail::to_reply(std::invoke(body, app, std::move(std::get<I>(args))..., std::move(*pool)));
      } else {
        using R = std::invoke_result_t<F&, Context&, detail::ParamOf<Command, I>...>;
        static_assert(detail::is_expected<R>::value, "the body must return std::expected<T, std::string>");
        return detail::to_reply(std::invoke(body, app, std::move(std::get<I>(args))...));
      }
    };
  }

  template <std::size_t Command, class F, std::size_t... I>
  static DeferredHandler make_deferred(F body, std::index_sequence<I...>) {
    static_assert(std::is_invocable_v<F&, Context&, detail::ParamOf<Command, I>..., Answer>,
                  "the body must take (Context&, the decoded parameters..., Answer)");
    return [body = std::move(body)](Context& app, const Call& call, Answer answer) mutable {
      std::tuple<detail::ParamOf<Command, I>...> args;
      std::string error;
      [[maybe_unused]] const auto& params = kCommands[Command].params;
      if (!(detail::decode(call, params[I], std::get<I>(args), error) && ...)) {
        answer(std::unexpected(std::move(error)));
        return;
      }
      std::invoke(body, app, std::move(std::get<I>(args))..., std::move(answer));
    };
  }

  std::array<Handler, kCommandCount> handlers_;
  std::array<DeferredHandler, kCommandCount> deferred_;
};

}  // namespace orvane::ipc
