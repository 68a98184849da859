#include "commands/history.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/meeting_details.h"
#include "db/meeting_list.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/search_index.h"
#include "json/record.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "library/paging.h"
#include "library/participants_view.h"
#include "records/meetings.h"
#include "records/participants.h"
#include "records/summaries.h"
#include "records/transcript.h"

namespace orvane::commands {
namespace {

using Answer = std::expected<lib::JsonText, std::string>;
using PoolPtr = std::shared_ptr<db::Pool>;

// The JSON text of a read, or the database's message with `prefix` before it.
template <class T, class Write>
Answer answer(db::Result<T> result, Write write, std::string_view prefix = {}) {
  if (!result) return std::unexpected(std::string(prefix) + result.error().message);
  return lib::JsonText{write(*result)};
}

}  // namespace

void register_history_commands(lib::CommandRegistry& commands) {
  commands.add<"list_meetings">([](lib::App&, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                                   std::optional<std::string> folder_id, PoolPtr pool) {
    return answer(db::list_meeting_rows(*pool, library::list_page_size(limit), library::list_offset(offset),
                                        folder_id ? std::optional<std::string_view>(*folder_id) : std::nullopt),
                  records::write_meeting_list);
  });
  commands.add<"search_meetings">(
      [](lib::App&, std::string query, std::optional<std::int64_t> limit, PoolPtr pool) {
        return answer(db::search_meeting_rows(*pool, query, library::search_page_size(limit)),
                      records::write_meeting_list, "search_meetings: ");
      });
  commands.add<"get_meeting">([](lib::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::get_meeting_row(*pool, meeting_id), records::write_meeting_lookup);
  });
  commands.add<"get_transcript_chunks">([](lib::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::read_transcript_chunks(*pool, meeting_id), records::write_transcript_chunk_list);
  });
  commands.add<"get_meeting_summary">([](lib::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::read_meeting_summary_text(*pool, meeting_id),
                  [](const std::optional<std::string>& text) { return json::write(text); });
  });
  commands.add<"list_action_items">([](lib::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::read_action_items(*pool, meeting_id), records::write_action_item_list);
  });
  commands.add<"get_meeting_participants">([](lib::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::read_participants(*pool, meeting_id), [](std::vector<records::Participant>& list) {
      return records::write_participants_view(library::participants_view(std::move(list)));
    });
  });
}

}  // namespace orvane::commands
