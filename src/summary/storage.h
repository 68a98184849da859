// Storing what one summary run received: the summary with its action items (replacing the
// meeting's earlier summary and items), the summary's language on the meeting and, when
// the meeting has no meaningful title, the title. Each is one transaction that commits its
// rows together with their sync_queue rows; each reads the clock once and uses that time
// for all its rows, payloads and queue rows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session_store.h"
#include "db/pool.h"
#include "records/summarization.h"
#include "runtime/clock.h"

namespace orvane::summary {

// Replaces the meeting's summary row and its action items with the new ones, in one
// transaction: the summary's queued "update", then each new item with its queued "insert"
// (the earlier items' removal is not queued). The summary row is marked as having replaced
// the items, so that hydration never brings the backend's older items back. On failure
// nothing changes and the error's text is returned. Nothing is stored either once the
// account generation is no longer `account` (kAccountChangedBeforeStore): asked under the
// write lock, which the wipe holds while it raises the generation.
inline constexpr std::string_view kAccountChangedBeforeStore = "account changed before the summary was stored";
std::expected<void, std::string> save_summary_row(db::Pool& pool, const runtime::Clock& clock,
                                                  const auth::SessionFile& session, std::uint64_t account,
                                                  std::string_view meeting_id, std::string_view summary_text,
                                                  std::string_view model_used, std::uint32_t prompt_tokens,
                                                  const std::vector<records::ApiActionItem>& items,
                                                  std::string_view device_id);

// Sets the meeting's language and queues the meeting, unless it already has that language
// (NULL differs from every language). Failures are logged.
void set_meeting_language(db::Pool& pool, const runtime::Clock& clock, std::string_view meeting_id,
                          std::string_view language, std::string_view device_id);

// Replaces the stored title with `title` only when the stored one is not meaningful. The
// test and the update are one transaction, so a title typed meanwhile is never
// overwritten. Failures are dropped.
void store_summary_title(db::Pool& pool, const runtime::Clock& clock, std::string_view meeting_id,
                         std::string_view title, std::string_view device_id);

}  // namespace orvane::summary
