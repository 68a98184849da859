// Writes of rows taken over from the backend: folders, templates and meeting pages of the
// fresh-device pull, and one meeting's transcript, summary and action items. None of them
// is queued: the rows came from the backend.
//
// Each list is written in one transaction that first checks the account generation, so a
// sign-out that happened meanwhile makes the write store nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "records/folders.h"
#include "records/meetings.h"
#include "records/summaries.h"
#include "records/templates.h"
#include "records/transcript.h"

namespace orvane::sync {

// The error text of a write that found the account signed out since its operation began.
inline constexpr std::string_view kAccountChanged = "account_changed";

// The account an operation started for.
class AccountGuard {
 public:
  explicit AccountGuard(const std::atomic<std::uint64_t>& generation)
      : generation_(&generation), at_start_(generation.load()) {}
  bool changed() const { return generation_->load() != at_start_; }
  // The generation it started under.
  std::uint64_t generation() const { return at_start_; }

 private:
  const std::atomic<std::uint64_t>* generation_;
  std::uint64_t at_start_;
};

// Folders and templates: the newer client_updated_at wins (a local NULL counts as 0) and
// revives a deleted row. Stops at the first failing row with "upsert local folder {id}:
// {error}" (or template); the rows before it are kept.
std::expected<void, std::string> store_folders(db::Pool& pool, const AccountGuard& guard,
                                               const std::vector<records::FolderPayload>& folders,
                                               std::string_view device_id);
std::expected<void, std::string> store_templates(db::Pool& pool, const AccountGuard& guard,
                                                 const std::vector<records::TemplatePayload>& templates,
                                                 std::string_view device_id);

// One page of meetings, added with the status 'done' and never changed when they exist.
// A meeting whose insert fails is logged and skipped. The page's `next_cursor`, when it
// has one, becomes the pull's cursor in the same transaction, so a pull resumed later
// starts at the first page not stored. The result is the number of inserts that ran
// without error (a skipped existing row counts).
db::Result<std::uint64_t> store_meetings_page(db::Pool& pool, const AccountGuard& guard,
                                              const std::vector<records::MeetingPayload>& meetings,
                                              const std::optional<std::string>& next_cursor);

// The pull's record (db/pull_progress.h), each a guarded write: where a pull of `user_id`
// starts (the cursor of that account's unfinished pull, or the first page of a new pull,
// recorded), and its end.
struct PullStart {
  std::optional<std::string> cursor;  // of the first page to fetch; none: the first page
  bool resumed = false;               // an unfinished pull goes on
};
db::Result<PullStart> begin_or_resume_pull(db::Pool& pool, const AccountGuard& guard, std::string_view user_id);
db::Result<> finish_pull(db::Pool& pool, const AccountGuard& guard);

// One kind of a meeting's children, stored only when the meeting has none of that kind at
// the moment of writing (two hydrations at once store it once; items also not when a
// summary made on this device has decided them). The transcript goes in
// whole or not at all; a summary or an action item that the table refuses is left out.
// The result is false when rows already existed and nothing was written.
db::Result<bool> store_transcript(db::Pool& pool, const AccountGuard& guard, std::string_view meeting_id,
                                  const std::vector<records::TranscriptChunkPayload>& chunks);
db::Result<bool> store_summary(db::Pool& pool, const AccountGuard& guard, std::string_view meeting_id,
                               const records::SummaryPayload& summary);
db::Result<bool> store_action_items(db::Pool& pool, const AccountGuard& guard, std::string_view meeting_id,
                                    const std::vector<records::ActionItemPayload>& items);

// The number of the meeting's rows in `table` (transcript_chunks, summaries or
// action_items; for action_items a summary made on this device counts too, as it decided
// the items); a failed count is 0.
std::int64_t count_children(db::Pool& pool, std::string_view table, std::string_view meeting_id);

}  // namespace orvane::sync
