/*
 * Builds script source and JSON replies by joining text. Plain text goes through string_literal,
 * which quotes and escapes it; text that is already JSON goes through js_literal, which escapes
 * just two separators and checks nothing, so callers must pass valid JSON there. The replies are
 * JSON rather than script and do not use js_literal.
 */
#include "shell/protocol.h"

#include "ipc/command_table.h"
#include "ipc/permissions.h"
#include "json/write.h"

namespace orvane::shell {
namespace {

// The replace handler turns invalid UTF-8 into U+FFFD; with the library's default handler dump
// would throw.
std::string string_literal(std::string_view text) {
  return js_literal(nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string page_globals_script(std::string_view label, std::string_view version,
                                std::string_view settings_json, std::string_view platform) {
  std::string script = "window.__ORVANE__ = { label: " + string_literal(label) +
                       ", version: " + string_literal(version) + ", settings: " + js_literal(settings_json);
  // Without a platform the key is left out altogether, so the page reads undefined rather than an
  // empty string.
  if (!platform.empty()) script += ", platform: " + string_literal(platform);
  return script + " };";
}

std::string launch_facts_script(std::string_view facts_json) {
  return "window.__ORVANE__.launch = " + js_literal(facts_json) + ";";
}

std::string js_literal(std::string_view json_text) {
  static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const std::string_view rest = json_text.substr(i);
    if (rest.starts_with(kLineSeparator)) {
      out += "\\u2028";
      // Each separator is three bytes in UTF-8: two are skipped here and the third by the loop's
      // own increment.
      i += 2;
    } else if (rest.starts_with(kParagraphSeparator)) {
      out += "\\u2029";
      i += 2;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

std::string channel_call(std::int64_t id, std::uint64_t seq,
                         std::optional<std::string_view> payload_json) {
  // The && guard makes the call do nothing in a page that has not defined the function.
  std::string call = "window.__orvane_channel && window.__orvane_channel(" +
                     std::to_string(id) + ", " + std::to_string(seq) + ", ";
  // For id 7 and number 3, the payload {"n":3} gives the arguments (7, 3, {"n":3}) and the end
  // mark gives (7, 3, null, true). The fourth argument is what tells an end mark from a message
  // whose payload is null.
  if (payload_json) {
    call += js_literal(*payload_json);
    call += ");";
  } else {
    call += "null, true);";
  }
  return call;
}

std::string event_calls(std::string_view event, const std::vector<int>& listener_ids,
                        std::string_view payload_json) {
  // Name and payload are encoded once and repeated for each listener. With no listeners the script
  // is an empty if block, which is still valid.
  const std::string name = string_literal(event);
  const std::string payload = js_literal(payload_json);
  std::string script = "if (window.__orvane_event) {";
  for (int id : listener_ids) {
    script += " window.__orvane_event(" + name + ", " + std::to_string(id) + ", " + payload + ");";
  }
  script += " }";
  return script;
}

std::string ok_reply(std::string_view value_json) {
  std::string reply;
  json::Writer w(reply);
  w.begin_object();
  w.key("ok");
  // The value goes in as raw text, so it must already be one complete JSON value.
  w.raw(value_json);
  w.end_object();
  return reply;
}

std::string err_reply(std::string_view text) {
  nlohmann::json reply = {{"err", std::string(text)}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// The request may have any shape, so each member's type is checked before it is read. An invoke
// with a string cmd is named by that command, another string op by its bridge command or, when it
// has none, by the op itself; anything else stays "(unknown)".
std::string refusal(const nlohmann::json& request) {
  std::string name = "(unknown)";
  if (request.is_object()) {
    const auto op = request.find("op");
    const auto cmd = request.find("cmd");
    if (op != request.end() && op->is_string() && *op == "invoke" && cmd != request.end() &&
        cmd->is_string()) {
      name = cmd->get<std::string>();
    } else if (op != request.end() && op->is_string()) {
      const auto action = request.find("action");
      const std::string act =
          action != request.end() && action->is_string() ? action->get<std::string>() : "";
      name = ipc::bridge_command(op->get<std::string>(), act).value_or(op->get<std::string>());
    }
  }
  return "Command " + name + " not allowed by ACL";
}

std::optional<std::int64_t> channel_ref_id(const nlohmann::json& value) {
  // The type test must come first, because get_ref throws when the value is not a string.
  if (!value.is_string()) return std::nullopt;
  return ipc::channel_reference_id(value.get_ref<const std::string&>());
}

}  // namespace orvane::shell
