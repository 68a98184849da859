/*
 * Routes a page's JSON request by its `op`, either to a direct call on the shell or to an
 * ipc::Call for the injected `invoke_`. handle() sends commands, updater calls and window actions
 * to methods that check permissions themselves, and checks the remaining operations itself before
 * reading their fields, page_drawn excepted. The caller's identity in these checks is the label
 * from PageId, not anything the JSON claims. Shell operations are answered before handle()
 * returns, while a command's answer arrives through answer_to(), perhaps later and from another
 * thread.
 */
#include "shell/bridge.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ipc/command_table.h"
#include "shell/protocol.h"
#include "shell/test_commands.h"

namespace orvane::shell {
namespace {

// The pointer leads into `request` and lasts only while that member does. Absent and non-string
// members both give null, as does a request that is not an object, because find() then returns
// end().
const std::string* string_field(const nlohmann::json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string missing_field(std::string_view op, std::string_view key) {
  return "request " + std::string(op) + ": `" + std::string(key) + "` is missing or mistyped";
}

// A command's answer handed on to the page.
ipc::Answer answer_to(ReplyPtr reply) {
  // The callback shares ownership of the reply, so the page can be answered after handle() has
  // returned. If it is destroyed uncalled, the last reference to a PageReply answers with an error
  // itself.
  return [reply = std::move(reply)](ipc::Reply answer) {
    if (answer) {
      reply->ok(std::move(*answer));
    } else {
      reply->err(std::move(answer.error()));
    }
  };
}

}  // namespace

// The shell and the permission tables are held by reference and must outlive the bridge.
Bridge::Bridge(GtkShell& shell, const ipc::PermissionTables& permissions,
               std::function<bool(ipc::Call, ipc::Answer)> invoke, Options options)
    : shell_(shell), permissions_(permissions), invoke_(std::move(invoke)), options_(std::move(options)) {}

void Bridge::handle(const PageId& page, nlohmann::json request, ReplyPtr reply) {
  const std::string* op = string_field(request, "op");
  if (op == nullptr) {
    reply->err("malformed request");
    return;
  }
  if (*op == "invoke") {
    invoke(page, request, reply);
    return;
  }
  // `op` points into `request`, which updater() takes apart, so nothing may read it after that
  // call.
  if (op->starts_with("updater_")) {
    updater(page, request, reply);
    return;
  }
  if (*op == "window") {
    window(page, request, reply);
    return;
  }
  // A page's report of its first screen drawn reaches no command and changes only when
  // the small windows are made (a time limit makes them anyway): no permission guards it.
  if (*op == "page_drawn") {
    shell_.page_drawn(page);
    reply->ok("null");
    return;
  }

  // The shell's own operations go through the permission tables like every call.
  const std::optional<std::string> command = ipc::bridge_command(*op);
  if (!command) {
    reply->err("unknown request " + *op);
    return;
  }
  const ipc::Caller caller{page.label, page.label, true, {}};
  if (auto permit = ipc::check_command(permissions_, *command, caller); !permit) {
    reply->err(permit.error());
    return;
  }

  if (*op == "listen") {
    const std::string* event = string_field(request, "event");
    if (event == nullptr) return reply->err(missing_field(*op, "event"));
    // Ids count up from 1 within a window and are not reset by a reload, so a late unlisten cannot
    // hit a newer listener. The bare number is already valid JSON.
    std::optional<int> id = shell_.listen(page, *event);
    if (!id) return reply->err("the page has gone");
    reply->ok(std::to_string(*id));
  } else if (*op == "unlisten") {
    const std::string* event = string_field(request, "event");
    auto id = request.find("id");
    if (event == nullptr) return reply->err(missing_field(*op, "event"));
    if (id == request.end() || !id->is_number_integer()) return reply->err(missing_field(*op, "id"));
    shell_.unlisten(page, *event, id->get<int>());
    reply->ok("null");
  } else if (*op == "emit_to") {
    const std::string* target = string_field(request, "target");
    const std::string* event = string_field(request, "event");
    if (target == nullptr) return reply->err(missing_field(*op, "target"));
    if (event == nullptr) return reply->err(missing_field(*op, "event"));
    auto payload = request.find("payload");
    // An absent payload is sent as JSON null. The `replace` handler matters because dump() throws
    // on invalid UTF-8 by default.
    const std::string text =
        payload == request.end()
            ? std::string("null")
            : payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // This only queues the event: a target with no window or no listener gets nothing, and the
    // page still receives `null`.
    shell_.emit_to(*target, *event, text);
    reply->ok("null");
  } else if (*op == "open_url") {
    const std::string* url = string_field(request, "url");
    if (url == nullptr) return reply->err(missing_field(*op, "url"));
    // Permission to use the opener does not cover the address, which is checked separately here
    // and once more by the shell.
    if (auto allowed = ipc::check_open_url(permissions_, *url); !allowed) {
      return reply->err(allowed.error());
    }
    if (auto opened = shell_.open_url(*url); !opened) return reply->err(opened.error());
    reply->ok("null");
  } else if (*op == "restart") {
    // Start-up restarts the program once nothing is being recorded or made; the answer
    // says why not otherwise.
    ipc::Call call{*command, nlohmann::json::object(), page.label,
                   [](std::int64_t) -> ipc::ChannelPtr { return nullptr; }};
    const bool known = invoke_(std::move(call), answer_to(reply));
    if (!known) reply->err("restart failed");
  } else if (*op == "app_version") {
    // ok() takes JSON text, so the version must be quoted: a bare 1.2.0 would not parse, while
    // dump() yields "1.2.0".
    reply->ok(nlohmann::json(options_.version).dump());
  } else {
    // Reached when bridge_command() knows the operation and the tables permit it, but no branch
    // above handles it.
    reply->err("unknown request " + *op);
  }
}

void Bridge::invoke(const PageId& page, nlohmann::json& request, const ReplyPtr& reply) {
  const std::string* cmd = string_field(request, "cmd");
  if (cmd == nullptr) {
    reply->err(missing_field("invoke", "cmd"));
    return;
  }
  // Absent or null `args` become an empty object. Moving `args` out leaves `cmd` valid, since that
  // points at a different member.
  nlohmann::json args = nlohmann::json::object();
  if (auto it = request.find("args"); it != request.end() && !it->is_null()) args = std::move(*it);

  const ipc::Caller caller{page.label, page.label, true, {}};
  if (auto permit = ipc::check_command(permissions_, *cmd, caller); !permit) {
    reply->err(permit.error());
    return;
  }
  if (options_.test_commands && run_test_command(shell_, page, *cmd, args, reply)) return;

  // The channels the page passed under the command's channel keys, made now on the
  // event-loop thread so that the dispatcher may resolve them from any thread. One that
  // the command does not keep ends with the call. Other arguments are never taken for
  // channels, so a text that merely looks like a reference cannot end a live one.
  auto channels = std::make_shared<std::map<std::int64_t, ipc::ChannelPtr>>();
  // An unknown command has no parameter list to walk; it passes through and is refused after
  // invoke_ returns false.
  if (const std::size_t index = ipc::find_command(*cmd); index != ipc::kNoCommand && args.is_object()) {
    for (const ipc::ParamSpec& spec : ipc::kCommands[index].params) {
      if (spec.kind != ipc::Param::progress_channel) continue;
      auto it = args.find(std::string(spec.key));
      if (it == args.end()) continue;
      // A reference with id 5 fills channels[5], and the resolver below then returns that channel
      // for 5 and nullptr for an id not in the map.
      if (std::optional<std::int64_t> id = channel_ref_id(*it)) (*channels)[*id] = shell_.channel(page, *id);
    }
  }
  ipc::Call call{*cmd, std::move(args), page.label,
                 [channels](std::int64_t id) -> ipc::ChannelPtr {
                   // The map is complete before the call is handed over and only read afterwards,
                   // so lookups from several threads need no lock.
                   auto it = channels->find(id);
                   return it == channels->end() ? nullptr : it->second;
                 }};
  const std::string name = *cmd;
  const bool known = invoke_(std::move(call), answer_to(reply));
  if (!known) reply->err(command_not_found(name));
}

// "updater_check", "updater_download", "updater_install": the updater plugin's calls,
// answered by the program's updater off the event-loop thread.
void Bridge::updater(const PageId& page, nlohmann::json& request, const ReplyPtr& reply) {
  // handle() has already matched the prefix on a string `op`, so neither get() nor substr() can
  // throw. "updater_check" gives the action "check".
  const std::string action = request["op"].get<std::string>().substr(std::string_view("updater_").size());
  const std::string command = ipc::plugin_command("updater", action);
  const ipc::Caller caller{page.label, page.label, true, {}};
  if (auto permit = ipc::check_command(permissions_, command, caller); !permit) {
    reply->err(permit.error());
    return;
  }
  // What remains of the request becomes the command's arguments, so `op` has to go, and only after
  // the action has been copied from it.
  request.erase("op");
  ipc::Call call{command, std::move(request), page.label, [](std::int64_t) -> ipc::ChannelPtr { return nullptr; }};
  // The reply is copied into the callback, not moved, so it is still open here if invoke_ returns
  // false.
  const bool known = invoke_(std::move(call), answer_to(reply));
  if (!known) reply->err("updater unavailable");
}

void Bridge::window(const PageId& page, const nlohmann::json& request, const ReplyPtr& reply) {
  const std::string* action = string_field(request, "action");
  if (action == nullptr) {
    reply->err(missing_field("window", "action"));
    return;
  }
  const std::optional<std::string> command = ipc::bridge_command("window", *action);
  const ipc::Caller caller{page.label, page.label, true, {}};
  // An unknown action is checked too, under its plugin command name, so the page learns that it is
  // unknown only if the tables permit that name.
  auto permit = ipc::check_command(permissions_,
                                   command ? *command : ipc::plugin_command("window", *action),
                                   caller);
  if (!permit) {
    reply->err(permit.error());
    return;
  }
  if (!command) {
    reply->err("unknown window action " + *action);
    return;
  }
  // The page acts on its own window unless it names another; a null label counts as absent.
  std::string label = page.label;
  if (auto it = request.find("label"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) {
      reply->err(missing_field("window", "label"));
      return;
    }
    label = it->get<std::string>();
  }
  host::ShellResult done;
  if (*action == "hide") {
    done = shell_.hide_window(label);
  } else if (*action == "show") {
    done = shell_.show_window(label);
  } else {
    // Takes whatever other action bridge_command() knows, so a new one needs its own branch before
    // this. With no pointer button held, the drag does nothing and still succeeds.
    done = shell_.start_dragging(label);
  }
  if (done) {
    reply->ok("null");
  } else {
    reply->err(done.error());
  }
}

}  // namespace orvane::shell
