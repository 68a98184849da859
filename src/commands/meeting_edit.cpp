#include "commands/meeting_edit.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include "db/pool.h"
#include "db/queries.h"
#include "host/device_id.h"
#include "state/meeting_state.h"
#include "transcribe/meeting_files.h"
#include "transcribe/meeting_transcription.h"

namespace orvane::commands {
namespace {

// The write pool and the device identifier ("unknown" when it cannot be had) that every
// edit needs; the pool is missing only before start-up has opened the database.
struct EditContext {
  std::shared_ptr<db::Pool> pool;
  std::string device_id;
};

std::expected<EditContext, std::string> edit_context(state::App& app, std::string_view command) {
  auto pool = state::write_pool(app, command);
  if (!pool) return std::unexpected(pool.error());
  std::string device_id = app.app_data_dir ? host::device_id_or_unknown(app.app_data_dir()) : "unknown";
  return EditContext{std::move(*pool), std::move(device_id)};
}

std::expected<void, std::string> answer(db::Result<> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return {};
}

}  // namespace

std::expected<void, std::string> update_meeting_title(state::App& app, const std::string& meeting_id,
                                                      const std::string& title) {
  auto ctx = edit_context(app, "update_meeting_title");
  if (!ctx) return std::unexpected(ctx.error());
  return answer(db::set_meeting_title(*ctx->pool, meeting_id, title, ctx->device_id));
}

std::expected<void, std::string> update_meeting_notes(state::App& app, const std::string& meeting_id,
                                                      const std::string& notes) {
  auto ctx = edit_context(app, "update_meeting_notes");
  if (!ctx) return std::unexpected(ctx.error());
  return answer(db::update_meeting_notes_row(*ctx->pool, meeting_id, notes, ctx->device_id));
}

std::expected<void, std::string> update_summary_text(state::App& app, const std::string& meeting_id,
                                                     const std::string& text) {
  auto ctx = edit_context(app, "update_summary_text");
  if (!ctx) return std::unexpected(ctx.error());
  return answer(db::update_summary_text_row(*ctx->pool, meeting_id, text, ctx->device_id));
}

std::expected<void, std::string> delete_meeting(state::App& app, const std::string& meeting_id) {
  // A recording or a transcription would go on writing rows and files of a meeting that
  // is gone. Holding the meeting's run claim keeps a transcription from starting meanwhile.
  {
    auto state = app.meeting_state.lock();
    if (!state) return std::unexpected(state.error());
    const auto* recording = std::get_if<state::Recording>(&**state);
    if (recording && recording->meeting.meeting_id == meeting_id)
      return std::unexpected(std::string(kDeleteWhileRecording));
  }
  auto claim = transcribe::try_claim_meeting_run(meeting_id);
  if (!claim) return std::unexpected(std::string(kDeleteWhileTranscribing));

  auto ctx = edit_context(app, "delete_meeting");
  if (!ctx) return std::unexpected(ctx.error());
  if (auto deleted = answer(db::delete_meeting_cascade(*ctx->pool, meeting_id, ctx->device_id)); !deleted)
    return deleted;
  // Only once the rows are gone: a failed delete keeps the audio that belongs to them.
  if (auto dir = app.app_data_dir()) transcribe::remove_meeting_audio_files(*dir / "recordings", meeting_id);
  return {};
}

void register_meeting_edit_commands(state::CommandRegistry& commands) {
  commands.add<"update_meeting_title">([](state::App& app, std::string meeting_id, std::string title) {
    return update_meeting_title(app, meeting_id, title);
  });
  commands.add<"update_meeting_notes">([](state::App& app, std::string meeting_id, std::string notes) {
    return update_meeting_notes(app, meeting_id, notes);
  });
  commands.add<"update_summary_text">([](state::App& app, std::string meeting_id, std::string text) {
    return update_summary_text(app, meeting_id, text);
  });
  commands.add<"delete_meeting">([](state::App& app, std::string meeting_id) { return delete_meeting(app, meeting_id); });
}

}  // namespace orvane::commands
