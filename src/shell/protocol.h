// The texts that travel between a page and the native side: the script put into every
// page, the calls that deliver channel messages and events, and the bridge's own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::shell {

// Name of the script message handler the pages post to.
inline constexpr std::string_view kHandlerName = "orvane";

// The script that runs before any script of a page: window.__ORVANE__ with the label of
// the page's window, the application version, the page settings (`settings_json`, a
// JSON object) and, when given, the platform the program answers host_platform with.
std::string page_globals_script(std::string_view label, std::string_view version,
                                std::string_view settings_json = "{}", std::string_view platform = {});

// The script that adds window.__ORVANE__.launch (`facts_json`, a JSON object) after the
// globals, for one document.
std::string launch_facts_script(std::string_view facts_json);

// `json_text` (valid JSON) as a JavaScript literal. JSON is JavaScript except that the
// line and paragraph separators were not allowed raw in strings before ES2019; they are
// escaped so the literal is valid in every engine.
std::string js_literal(std::string_view json_text);

// window.__orvane_channel(id, seq, payload), or the end mark when `payload_json` is empty.
std::string channel_call(std::int64_t id, std::uint64_t seq,
                         std::optional<std::string_view> payload_json);

// One window.__orvane_event call per listener id, in one script.
std::string event_calls(std::string_view event, const std::vector<int>& listener_ids,
                        std::string_view payload_json);

// The reply objects: {"ok": <value>} and {"err": "<text>"}.
std::string ok_reply(std::string_view value_json);
std::string err_reply(std::string_view text);

// The error a page gets when the dispatcher does not know a command.
std::string command_not_found(std::string_view command);

// The error a request gets when its page is not one of the application's own: the
// command's name (or the request's operation) is named in it.
std::string refusal(const nlohmann::json& request);

// A channel reference's id, when `value` is one: the text "__CHANNEL__:" and a number.
std::optional<std::int64_t> channel_ref_id(const nlohmann::json& value);

}  // namespace orvane::shell
