#include "sync/hydrate.h"

#include <optional>

#include "sync/downloads.h"
#include "util/log.h"

namespace orvane::sync {

std::expected<void, std::string> hydrate_meeting_from_backend(db::Pool& pool, const BackendEnv& backend,
                                                              const AccountGuard& guard,
                                                              std::string_view meeting_id) {
  const std::string id(meeting_id);
  if (!is_usable_path_id(meeting_id)) return std::unexpected("invalid meeting id: \"" + id + "\"");
  util::log_line("[pull] hydrating meeting_id=" + id);

  // Each count only spares a request; the store counts again inside its transaction.
  if (count_children(pool, "transcript_chunks", meeting_id) == 0) {
    auto chunks = get_meeting_transcript(backend, meeting_id);
    if (!chunks) return std::unexpected("get_meeting_transcript: " + chunks.error().display());
    auto stored = store_transcript(pool, guard, meeting_id, *chunks);
    if (!stored) return std::unexpected(stored.error().message);
    // A hydration running beside this one may have stored the transcript first.
    if (*stored) util::log_line("[pull] hydrated " + std::to_string(chunks->size()) + " transcript chunks for meeting_id=" + id);
  }

  // A summary that could not be asked for is reported after the action items: the page
  // would otherwise say the meeting has none.
  std::optional<std::string> summary_failure;
  if (count_children(pool, "summaries", meeting_id) == 0) {
    auto summary = get_remote_summary(backend, meeting_id);
    if (!summary) {
      summary_failure = "get_remote_summary: " + summary.error().display();
    } else if (*summary) {
      auto stored = store_summary(pool, guard, meeting_id, **summary);
      if (!stored && stored.error().message == kAccountChanged) return std::unexpected(std::string(kAccountChanged));
    }
  }

  if (count_children(pool, "action_items", meeting_id) == 0) {
    auto items = get_remote_action_items(backend, meeting_id);
    if (!items) return summary_failure ? std::unexpected(*std::move(summary_failure)) : std::expected<void, std::string>{};
    auto stored = store_action_items(pool, guard, meeting_id, *items);
    if (!stored && stored.error().message == kAccountChanged) return std::unexpected(std::string(kAccountChanged));
    if (stored && *stored) {
      util::log_line("[pull] hydrated " + std::to_string(items->size()) + " action items for meeting_id=" + id);
    }
  }
  if (summary_failure) return std::unexpected(*std::move(summary_failure));
  return {};
}

}  // namespace orvane::sync
