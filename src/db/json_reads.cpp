#include "db/json_reads.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "db/meeting_list.h"
#include "db/queries.h"
#include "db/search_index.h"
#include "json/record.h"
#include "json/write.h"
#include "records/meetings.h"
#include "records/transcript.h"

namespace orvane::db {
namespace {

// Writes column `col` of the current row as the value of field `fd`, read strictly as
// the field's type: a text, an integer, a flag (an integer, true when not 0), or one of
// the first two that may be NULL.
template <class R, class T>
void write_column(json::Writer& w, StrictRow& r, const json::Field<R, T>& fd, int col) {
  w.key(fd.key);
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(r.text_view(col));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (auto v = r.opt_text_view(col)) w.string(*v);
    else w.null();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(r.int64(col));
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    if (auto v = r.opt_int64(col)) w.i64(*v);
    else w.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(r.int64(col) != 0);
  } else {
    static_assert(sizeof(T) == 0, "no column reading for this field type");
  }
}

// The current row as the JSON object of record R, whose fields are the statement's
// columns in order (as json::write of the record read from them would give it).
template <json::Record R>
void write_row(json::Writer& w, StrictRow& r) {
  w.begin_object();
  int col = 0;
  std::apply([&](const auto&... fd) { (write_column(w, r, fd, col++), ...); }, json::Schema<R>::fields);
  w.end_object();
}

void write_meeting_row(json::Writer& w, StrictRow& r) { write_row<records::MeetingListItem>(w, r); }

// The shape of records::transcript_chunk_list_item, from the columns text, start_ms and
// speaker.
void write_transcript_row(json::Writer& w, StrictRow& r) {
  w.begin_object();
  w.key("text");
  w.string(r.text_view(0));
  w.key("startMs");
  w.u64(records::clamp_to_unsigned_ms(r.int64(1)));
  w.key("speaker");
  w.string(r.opt_text_view(2).value_or(records::kUnknownSpeaker));
  w.end_object();
}

// Which rows of a statement make the text: every row, as the elements of one array, or
// the first row alone, null when there is none.
enum class Rows { all, first };

// Steps `st` and writes its rows by `write`. A row that does not read fails the whole
// text.
template <class Write>
Result<std::string> rows_json(Statement& st, Write write, Rows rows) {
  std::string out;
  json::Writer w(out);
  if (rows == Rows::all) w.begin_array();
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    StrictRow r(st);
    write(w, r);
    if (r.error()) return std::unexpected(*r.error());
    if (rows == Rows::first) return out;
  }
  if (rows == Rows::all) w.end_array();
  else w.null();
  return out;
}

// Runs the cached statement `sql` with `args` bound on a leased connection and writes
// its rows.
template <class Write, class... Args>
Result<std::string> query_json(Pool& pool, std::string_view sql, Write write, Rows rows, const Args&... args) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(args...);
  return rows_json(*st, write, rows);
}

}  // namespace

Result<std::string> meeting_list_json(Pool& pool, std::int64_t limit, std::int64_t offset,
                                      std::optional<std::string_view> folder_id) {
  return query_json(pool, kListMeetingsSql, write_meeting_row, Rows::all, folder_id, limit, offset);
}

Result<std::string> search_meetings_json(Pool& pool, std::string_view query, std::int64_t limit) {
  auto expression = fts_phrase_query(query);
  if (!expression) return std::string("[]");
  return query_json(pool, kSearchMeetingsSql, write_meeting_row, Rows::all, *expression, limit);
}

Result<std::string> meeting_lookup_json(Pool& pool, std::string_view meeting_id) {
  return query_json(pool, kMeetingRowSql, write_meeting_row, Rows::first, meeting_id);
}

Result<std::string> transcript_chunks_json(Pool& pool, std::string_view meeting_id) {
  return query_json(pool, kTranscriptChunksSql, write_transcript_row, Rows::all, meeting_id);
}

}  // namespace orvane::db
