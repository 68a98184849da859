/*
 * Answers the library's reads through one shared path: a handler runs a single database read on
 * the pool it is given, and the answer template turns the result into JSON text or an error
 * string. Reads that already produce JSON pass through as_written, while the others bring a writer
 * that encodes their records. No handler uses the app argument or keeps state between calls.
 */
#include "commands/history.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/paging.h"
#include "commands/participants_view.h"
#include "db/json_reads.h"
#include "db/meeting_details.h"
#include "db/pool.h"
#include "db/queries.h"
#include "json/record.h"
#include "records/participants.h"
#include "records/summaries.h"
#include "state/app.h"

namespace orvane::commands {
namespace {

using Answer = std::expected<ipc::JsonText, std::string>;
using PoolPtr = std::shared_ptr<db::Pool>;

// The JSON text of a read, or the database's message with `prefix` before it.
template <class T, class Write>
Answer answer(db::Result<T> result, Write write, std::string_view prefix = {}) {
  // With the prefix "search_meetings: " and the message "no such table", the caller gets
  // "search_meetings: no such table"; with the default empty prefix the message stands alone.
  if (!result) return std::unexpected(std::string(prefix) + result.error().message);
  // The writer gets the value as an lvalue of this function's own copy, so it may move from it, as
  // as_written does to avoid copying a long text.
  return ipc::JsonText{write(*result)};
}

// A read that gives its answer's JSON text already.
std::string as_written(std::string& text) { return std::move(text); }

}  // namespace

void register_history_commands(state::CommandRegistry& commands) {
  commands.add<"list_meetings">([](state::App&, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                                   std::optional<std::string> folder_id, PoolPtr pool) {
    // The view points into the handler's own folder_id and is valid only during this call. An
    // absent folder stays absent, while an empty string is still passed on as a present value.
    return answer(db::meeting_list_json(*pool, commands::list_page_size(limit), commands::list_offset(offset),
                                        folder_id ? std::optional<std::string_view>(*folder_id) : std::nullopt),
                  as_written);
  });
  commands.add<"search_meetings">(
      [](state::App&, std::string query, std::optional<std::int64_t> limit, PoolPtr pool) {
        return answer(db::search_meetings_json(*pool, query, commands::search_page_size(limit)), as_written,
                      "search_meetings: ");
      });
  commands.add<"get_meeting">([](state::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::meeting_lookup_json(*pool, meeting_id), as_written);
  });
  commands.add<"get_transcript_chunks">([](state::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::transcript_chunks_json(*pool, meeting_id), as_written);
  });
  commands.add<"get_meeting_summary">([](state::App&, std::string meeting_id, PoolPtr pool) {
    // The summary is stored text rather than JSON, so it must be encoded here. A missing one
    // reaches the writer as an empty optional, not as an error.
    return answer(db::read_meeting_summary_text(*pool, meeting_id),
                  [](const std::optional<std::string>& text) { return json::write(text); });
  });
  commands.add<"list_action_items">([](state::App&, std::string meeting_id, PoolPtr pool) {
    return answer(db::read_action_items(*pool, meeting_id), records::write_action_item_list);
  });
  commands.add<"get_meeting_participants">([](state::App&, std::string meeting_id, PoolPtr pool) {
    // Takes the list by non-const reference because it is moved into participants_view, whose
    // result is what gets written, not the rows as read.
    return answer(db::read_participants(*pool, meeting_id), [](std::vector<records::Participant>& list) {
      return records::write_participants_view(commands::participants_view(std::move(list)));
    });
  });
}

}  // namespace orvane::commands
