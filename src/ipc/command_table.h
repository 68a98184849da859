// The commands of the front end: every name, the parameters each one decodes (in the
// order they are decoded), the context values its body receives and how it is run: at once
// on the event-loop thread, as a task, or deferred to a thread of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::ipc {

// How one parameter is taken from the JSON arguments.
enum class Param : std::uint8_t {
  required_string,   // a JSON string; absent, null or any other type fails
  optional_string,   // absent or null: none; a JSON string; anything else fails
  optional_integer,  // absent or null: none; a JSON integer in the signed 64-bit range
  optional_number,   // absent or null: none; any JSON number, as a 64-bit float
  template_input,    // required; read as the TemplateInput record
  progress_channel,  // required; a channel reference text of the calling page
};

// Context values, as bits. The application handle is given to every body; the write
// pool is given only to the bodies that declare it, and such a body never runs without
// one. The meeting state is reached through the application handle.
enum Context : std::uint8_t {
  kNoContext = 0,
  kApplication = 1,
  kWritePool = 2,
  kMeetingState = 4,
};

// at_once: answered on the event-loop thread. task: run on the runtime's task pool.
// deferred: the body waits on a backend (a stalled one holds it for the request's time
// limit), so it runs on a thread of its own and never holds a task-pool thread that the
// commands on local data need.
enum class Run : std::uint8_t { at_once, task, deferred };

struct ParamSpec {
  std::string_view key;
  Param kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ParamSpec> params;
  std::uint8_t context;
  Run run;
};

namespace detail::params {
using enum Param;
inline constexpr ParamSpec meeting_id[] = {{"meetingId", required_string}};
inline constexpr ParamSpec credentials[] = {{"email", required_string}, {"password", required_string}};
inline constexpr ParamSpec start_meeting[] = {{"onCapture", progress_channel}, {"folderId", optional_string}};
inline constexpr ParamSpec retranscribe[] = {{"meetingId", required_string}, {"onCapture", progress_channel}};
inline constexpr ParamSpec title[] = {{"meetingId", required_string}, {"title", required_string}};
inline constexpr ParamSpec notes[] = {{"meetingId", required_string}, {"notes", required_string}};
inline constexpr ParamSpec summary_text[] = {{"meetingId", required_string}, {"text", required_string}};
inline constexpr ParamSpec generate_summary[] = {{"meetingId", required_string},
                                                 {"templateId", optional_string},
                                                 {"locale", optional_string},
                                                 {"onCapture", progress_channel}};
inline constexpr ParamSpec provider[] = {{"provider", required_string}};
inline constexpr ParamSpec provider_key[] = {{"provider", required_string}, {"key", required_string}};
inline constexpr ParamSpec list_meetings[] = {{"limit", optional_integer},
                                              {"offset", optional_integer},
                                              {"folderId", optional_string}};
inline constexpr ParamSpec search_meetings[] = {{"query", required_string}, {"limit", optional_integer}};
inline constexpr ParamSpec name[] = {{"name", required_string}};
inline constexpr ParamSpec rename_folder[] = {{"folderId", required_string}, {"name", required_string}};
inline constexpr ParamSpec folder_id[] = {{"folderId", required_string}};
inline constexpr ParamSpec meeting_folder[] = {{"meetingId", required_string}, {"folderId", optional_string}};
inline constexpr ParamSpec template_record[] = {{"template", Param::template_input}};
inline constexpr ParamSpec template_id[] = {{"templateId", required_string}};
inline constexpr ParamSpec language[] = {{"language", required_string}};
inline constexpr ParamSpec hours[] = {{"hours", optional_number}};
}  // namespace detail::params

inline constexpr std::size_t kCommandCount = 70;

inline constexpr std::array<CommandSpec, kCommandCount> kCommands = [] {
  namespace p = detail::params;
  constexpr std::span<const ParamSpec> none{};
  constexpr auto app = kApplication;
  constexpr auto pool = kWritePool;
  constexpr auto once = Run::at_once;
  constexpr auto task = Run::task;
  constexpr auto deferred = Run::deferred;
  return std::array<CommandSpec, kCommandCount>{{
      // Answered at once by the dispatcher.
      {"pill_open_main", none, app, once},
      {"pill_show", none, app, once},
      {"pill_hide", none, app, once},
      {"detection_dismiss", none, kNoContext, once},
      {"host_platform", none, kNoContext, once},
      {"system_audio_backend", none, kNoContext, once},
      {"participants_permission", none, kNoContext, once},
      {"summary_in_flight", p::meeting_id, kNoContext, once},
      {"summary_failure", p::meeting_id, kNoContext, once},
      // Accounts. The deferred ones wait on Firebase, the browser's sign-in or a token
      // refresh (get_session refreshes an expired session).
      {"sign_in_with_password", p::credentials, app, deferred},
      {"sign_up_with_password", p::credentials, app, deferred},
      {"sign_in_with_google", none, app, deferred},
      {"sign_in_with_apple", none, app, deferred},
      {"cancel_sign_in", none, app, task},
      {"get_session", none, kNoContext, deferred},
      {"refresh_session", none, kNoContext, deferred},
      {"sign_out", none, app, task},
      // Meetings.
      {"start_meeting", p::start_meeting, app | kMeetingState, task},
      {"stop_meeting", none, app | kMeetingState, task},
      {"pause_meeting", none, app, task},
      {"resume_meeting", none, app, task},
      {"retranscribe_meeting", p::retranscribe, app, task},
      {"update_meeting_title", p::title, app, task},
      {"update_meeting_notes", p::notes, app, task},
      {"update_summary_text", p::summary_text, app, task},
      {"delete_meeting", p::meeting_id, app, task},
      // Summaries and provider keys: all but the in-flight query wait on the backend.
      {"generate_summary", p::generate_summary, app, deferred},
      {"get_llm_settings", none, kNoContext, deferred},
      {"set_llm_provider", p::provider, kNoContext, deferred},
      {"save_llm_key", p::provider_key, kNoContext, deferred},
      {"remove_llm_key", p::provider, kNoContext, deferred},
      // Sync. A hydration fetches from the backend.
      {"hydrate_meeting", p::meeting_id, app, deferred},
      {"force_sync_now", none, pool, task},
      {"get_pending_count", none, pool, task},
      {"get_sync_status", none, pool, task},
      // Whether a query found the database file damaged.
      {"get_database_damage", none, app, once},
      // Library. The share commands and the feature flags ask the backend.
      {"list_meetings", p::list_meetings, pool, task},
      {"search_meetings", p::search_meetings, pool, task},
      {"get_meeting", p::meeting_id, pool, task},
      {"get_transcript_chunks", p::meeting_id, pool, task},
      {"get_meeting_summary", p::meeting_id, pool, task},
      {"list_action_items", p::meeting_id, pool, task},
      {"get_meeting_participants", p::meeting_id, pool, task},
      {"create_share", p::meeting_id, kNoContext, deferred},
      {"get_share", p::meeting_id, kNoContext, deferred},
      {"revoke_share", p::meeting_id, kNoContext, deferred},
      {"list_folders", none, app, task},
      {"create_folder", p::name, app, task},
      {"rename_folder", p::rename_folder, app, task},
      {"delete_folder", p::folder_id, app, task},
      {"update_meeting_folder", p::meeting_folder, app, task},
      {"list_templates", none, app, task},
      {"get_builtin_templates", none, kNoContext, task},
      {"upsert_template", p::template_record, app, task},
      {"delete_template", p::template_id, app, task},
      {"get_feature_flags", none, kNoContext, deferred},
      {"get_active_language", none, app, task},
      {"set_active_language", p::language, app, task},
      {"calendar_upcoming", p::hours, kNoContext, task},
      {"calendar_status", none, kNoContext, task},
      {"calendar_request_access", none, kNoContext, task},
      {"is_first_run", none, app, task},
      {"mark_onboarding_complete", none, app, task},
      {"relaunch_app", none, app, task},
      {"system_audio_asked", none, app, task},
      {"request_system_audio", none, app, task},
      {"request_participants_permission", none, kNoContext, task},
      {"open_system_settings_mic", none, kNoContext, task},
      {"open_system_settings_screen", none, kNoContext, task},
      {"open_system_settings_audio_capture", none, kNoContext, task},
  }};
}();

inline constexpr std::size_t kShortestCommandName = 8;   // sign_out
inline constexpr std::size_t kLongestCommandName = 34;   // open_system_settings_audio_capture
inline constexpr std::size_t kNoCommand = kCommandCount;

// A page's channel reference: this text followed by the channel's number in decimal.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel number of a reference text, or none when `text` is not one: the prefix,
// then 1 to 19 decimal digits that fit a signed 64-bit integer, and nothing else.
constexpr std::optional<std::int64_t> channel_reference_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  text.remove_prefix(kChannelPrefix.size());
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

// Index of the command called exactly `name` (case-sensitive, whole name), or
// kNoCommand. Names of a length no command has are turned away before any comparison.
constexpr std::size_t find_command(std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return kNoCommand;
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kCommands[i].name.size() == name.size() && kCommands[i].name == name) return i;
  return kNoCommand;
}

}  // namespace orvane::ipc
