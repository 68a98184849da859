// The local database at library size, against the same statements run bare.
//
// One database per run, in a temporary folder, opened through open_database: 10,000
// meetings with titles of 3 to 6 words and summaries of about 200 words, some of them in
// folders, and 1,000,000 transcript rows spread over the meetings. The text comes from a
// seeded vocabulary of a few thousand made-up words drawn with Zipf frequencies, so the
// index holds as many distinct terms and as skewed doclists as real meetings give it.
// The rows are written with plain INSERTs in one transaction: going through the queueing
// writers would cost one transaction and one sync_queue row per transcript row.
//
// Measured: one page of the meeting list, one folder's page, one meeting's transcript and
// two searches (one word, two words with the last one half typed). Each is timed through
// our call and as the bare statement through the sqlite3 C API: prepared once, bound,
// stepped and read into the same records, on a connection of its own to the same file
// with the pool's settings. After the runs it prints each ours/bare ratio and the time
// per call.
//
// The front end's view of the same reads: list_meetings, get_meeting with
// get_transcript_chunks (sent together, as the meeting view sends them, and for reference
// one after the other), and search_meetings, each invoked by name through the command
// dispatcher (arguments decoded, the body run as a task, the JSON answer written and
// handed back), against the bare statements of each. The caller waits on another thread,
// so these pairs compare wall-clock times. An empty task on the same runtime measures the
// hop onto the task pool and back alone; the printout gives the share of each gap it makes.
// The same reads run on the calling thread (the JSON answer written, no dispatcher) split
// each gap into the reads' own share and the dispatcher's; with one hop added they give
// the ratio of a dispatcher that costs nothing but the hop.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/history.h"
#include "db/json_reads.h"
#include "db/meeting_list.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/search_index.h"
#include "db/sqlite.h"
#include "ipc/channel.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "records/meetings.h"
#include "records/transcript.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/bare_sqlite.h"
#include "support/no_windows.h"
#include "support/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::Bare;
using bench::open_bare;
using records::MeetingListItem;
using records::TranscriptChunkListItem;

constexpr int kMeetings = 10'000;
constexpr int kChunks = 1'000'000;
constexpr int kFolders = 12;
constexpr int kTopics = 300;
constexpr int kVocabulary = 4'000;
constexpr std::int64_t kListLimit = 100;   // the list's default page
constexpr std::int64_t kSearchLimit = 20;  // the search's default page
constexpr std::int64_t kFirstStart = 1'700'000'000'000;  // Unix ms

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "db_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(db::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void must(db::Result<> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message);
}

// ---- Text ------------------------------------------------------------------------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  int range(int lo, int hi) { return lo + static_cast<int>(gen_() % static_cast<std::uint64_t>(hi - lo + 1)); }
  double unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  std::string uuid() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
      s += kHex[i == 12 ? 4 : i == 16 ? 8 + range(0, 3) : range(0, 15)];
    }
    return s;
  }

 private:
  std::mt19937_64 gen_;
};

// Words by rank: common English function words first, then made-up words of one to
// three syllables. draw() picks rank r with weight 1/(r+1).
class Vocabulary {
 public:
  explicit Vocabulary(Rng& rng) {
    static constexpr const char* kCommon[] = {
        "the", "we", "to", "and", "a", "of", "that", "is", "it", "for", "on", "in", "with", "this",
        "be", "they", "will", "need", "can", "so", "about", "next", "week", "team", "what", "should",
        "have", "are", "not", "but", "at", "from", "by", "our", "then", "if", "all", "more", "when",
        "agreed", "before", "after", "plan", "review", "customer", "release", "budget", "issue"};
    static constexpr const char* kOnsets[] = {"b", "br", "c", "ch", "cl", "d", "dr", "f", "fl", "g", "gr", "h",
                                              "j", "k", "l", "m", "n", "p", "pl", "pr", "r", "s", "sh", "sk",
                                              "sl", "st", "t", "th", "tr", "v", "w", "z", ""};
    static constexpr const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "ou", "y"};
    static constexpr const char* kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "st", "ll", "ck",
                                             "m", "ng", "x", "rt"};
    std::set<std::string> seen;
    for (const char* w : kCommon)
      if (seen.insert(w).second) words_.push_back(w);
    while (words_.size() < kVocabulary) {
      int syllables = rng.chance(0.3) ? 1 : rng.chance(0.7) ? 2 : 3;
      std::string w;
      for (int i = 0; i < syllables; ++i) {
        w += kOnsets[rng.range(0, int(std::size(kOnsets)) - 1)];
        w += kVowels[rng.range(0, int(std::size(kVowels)) - 1)];
        if (i + 1 == syllables || rng.chance(0.3)) w += kCodas[rng.range(0, int(std::size(kCodas)) - 1)];
      }
      if (w.size() >= 3 && seen.insert(w).second) words_.push_back(w);
    }
    double total = 0;
    for (std::size_t r = 0; r < words_.size(); ++r) cumulative_.push_back(total += 1.0 / double(r + 1));
  }

  const std::string& draw(Rng& rng) const {
    double x = rng.unit() * cumulative_.back();
    auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
    return words_[std::min<std::size_t>(it - cumulative_.begin(), words_.size() - 1)];
  }
  const std::string& at(std::size_t rank) const { return words_[rank]; }
  std::size_t size() const { return words_.size(); }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

std::string capitalised(std::string w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Joins words into sentences of 6 to 18 words with the odd comma.
std::string prose(Rng& rng, const std::vector<std::string>& words) {
  std::string s;
  int left = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool first = left == 0;
    if (first) left = rng.range(6, 18);
    if (i) s += first ? ". " : rng.chance(0.06) ? ", " : " ";
    s += first ? capitalised(words[i]) : words[i];
    --left;
  }
  if (!s.empty()) s += '.';
  return s;
}

std::vector<std::string> draw_words(Rng& rng, const Vocabulary& v, int n) {
  std::vector<std::string> w;
  w.reserve(n);
  for (int i = 0; i < n; ++i) w.push_back(v.draw(rng));
  return w;
}

// A meeting's subject: two less common words that its title and summary both use.
struct Topic {
  std::string first, second;
};

// About 200 words; the meeting's topic three times, another topic once in two meetings.
std::string summary_text(Rng& rng, const Vocabulary& v, const Topic& topic, const Topic& other) {
  auto words = draw_words(rng, v, rng.range(180, 220));
  auto place = [&](const Topic& t) {
    std::size_t at = rng.range(0, static_cast<int>(words.size()) - 2);
    words[at] = t.first;
    words[at + 1] = t.second;
  };
  for (int i = 0; i < 3; ++i) place(topic);
  if (rng.chance(0.5)) place(other);
  return prose(rng, words);
}

std::string title_text(Rng& rng, const Vocabulary& v, const Topic& topic) {
  std::string t = capitalised(topic.first) + " " + topic.second;
  for (int i = rng.range(1, 4); i > 0; --i) t += " " + v.draw(rng);
  return t;
}

// ---- The database ----------------------------------------------------------------

struct Fixture {
  fs::path dir;
  std::shared_ptr<db::Pool> pool;
  sqlite3* bare = nullptr;
  std::string folder_id;  // the largest folder
  std::int64_t folder_meetings = 0;
  std::string meeting_id;  // the meeting whose transcript is opened
  std::int64_t meeting_chunks = 0;
  std::string word_query, phrase_query;
  std::int64_t word_hits = 0, phrase_hits = 0;
  double build_seconds = 0;
  std::int64_t file_bytes = 0;
};

Fixture* g_fixture = nullptr;

void build(Fixture& f) {
  const auto t0 = std::chrono::steady_clock::now();
  Rng rng(20'251'214);
  const Vocabulary vocab(rng);

  std::vector<Topic> topics;
  for (int i = 0; i < kTopics; ++i)
    topics.push_back({vocab.at(rng.range(100, 3000)), vocab.at(rng.range(100, 3000))});

  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) folders.push_back(rng.uuid());

  // Meetings about every 100 minutes; 40% in a folder, the first folders the fullest.
  struct Meeting {
    std::string id;
    std::int64_t started_at = 0;
    std::optional<std::string> folder_id;
    int topic = 0;
    int chunks = 0;
  };
  std::vector<Meeting> meetings(kMeetings);
  std::vector<double> weights(kMeetings);
  double weight_sum = 0;
  std::int64_t start = kFirstStart;
  for (int i = 0; i < kMeetings; ++i) {
    Meeting& m = meetings[i];
    m.id = rng.uuid();
    m.started_at = start += rng.range(20, 180) * 60'000LL;
    if (rng.chance(0.4)) {
      int k = 0;
      while (k + 1 < kFolders && rng.chance(0.7)) ++k;
      m.folder_id = folders[k];
    }
    m.topic = rng.range(0, kTopics - 1);
    weight_sum += weights[i] = 0.2 + 1.6 * rng.unit();
  }
  // Between 20 and 180 rows a meeting, 1,000,000 in all.
  int assigned = 0;
  for (int i = 0; i < kMeetings; ++i)
    assigned += meetings[i].chunks = static_cast<int>(std::lround(weights[i] / weight_sum * kChunks));
  meetings.back().chunks += kChunks - assigned;

  auto opened = db::open_database("sqlite:" + (f.dir / "orvane.db").string() + "?mode=rwc");
  if (!opened) fail(db::open_database_failure(opened.error()));
  f.pool = *opened;

  {
    auto lease = must(f.pool->acquire(), "acquire");
    db::Connection& c = *lease;
    auto tx = must(db::Transaction::begin(c), "begin");
    const std::string device = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
    for (int i = 0; i < kFolders; ++i)
      must(db::execute(c,
                       "INSERT INTO folders (id, name, position, device_id, client_updated_at) "
                       "VALUES (?, ?, ?, ?, ?)",
                       folders[i], title_text(rng, vocab, topics[i]), std::int64_t{i}, device, kFirstStart),
           "insert folder");
    for (int i = 0; i < kMeetings; ++i) {
      const Meeting& m = meetings[i];
      const std::int64_t duration = rng.range(10, 90) * 60'000LL;
      std::optional<std::string> notes;
      if (rng.chance(0.3)) notes = prose(rng, draw_words(rng, vocab, rng.range(20, 80)));
      must(db::execute(c,
                       "INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status, created_at, "
                       "device_id, client_updated_at, notes, folder_id, language, participants) "
                       "VALUES (?, ?, ?, ?, ?, 'done', ?, ?, ?, ?, ?, 'en', ?)",
                       m.id, title_text(rng, vocab, topics[m.topic]), m.started_at, m.started_at + duration,
                       duration, m.started_at, device, m.started_at + duration, notes, m.folder_id,
                       std::string(R"([{"name":"Me","self":true},{"name":")") + capitalised(vocab.draw(rng)) +
                           R"(","self":false}])"),
           "insert meeting");
      if (rng.chance(0.95))
        must(db::execute(c,
                         "INSERT INTO summaries (meeting_id, summary_text, model_used, prompt_tokens, created_at, "
                         "device_id, client_updated_at) VALUES (?, ?, 'llama-3.1-8b', ?, ?, ?, ?)",
                         m.id, summary_text(rng, vocab, topics[m.topic], topics[rng.range(0, kTopics - 1)]),
                         std::int64_t{rng.range(2000, 9000)}, m.started_at + duration, device,
                         m.started_at + duration),
             "insert summary");
    }
    // Meeting by meeting, as recordings write them.
    static constexpr const char* kSpeakers[] = {"you", "them", "you", "them", "Speaker 2"};
    for (const Meeting& m : meetings) {
      std::int64_t at = 0;
      for (int k = 0; k < m.chunks; ++k) {
        const std::int64_t length = rng.range(2000, 9000);
        std::optional<std::string> speaker;
        if (!rng.chance(0.05)) speaker = kSpeakers[rng.range(0, int(std::size(kSpeakers)) - 1)];
        must(db::execute(c,
                         "INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, "
                         "device_id, client_updated_at, filtered) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)",
                         m.id, prose(rng, draw_words(rng, vocab, rng.range(6, 24))), at, at + length, speaker,
                         device, m.started_at + at, std::int64_t{rng.chance(0.03)}),
             "insert transcript row");
        at += length + rng.range(0, 1500);
      }
    }
    must(tx.commit(), "commit");
    // Leaves the file as a reopened database finds it: every page in the main file.
    must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  f.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.file_bytes = static_cast<std::int64_t>(fs::file_size(f.dir / "orvane.db"));

  std::map<std::string, std::int64_t> per_folder;
  for (const Meeting& m : meetings)
    if (m.folder_id) ++per_folder[*m.folder_id];
  for (const auto& [id, n] : per_folder)
    if (n > f.folder_meetings) f.folder_id = id, f.folder_meetings = n;
  // A meeting of typical length from the middle of the history.
  for (int i = kMeetings / 2; i < kMeetings; ++i)
    if (meetings[i].chunks >= 100 && meetings[i].chunks <= 130) {
      f.meeting_id = meetings[i].id;
      break;
    }
  // A whole, fairly common word, and a topic with its second word half typed.
  f.word_query = topics[1].first;
  const Topic& t = topics[0];
  f.phrase_query = t.first + " " + t.second.substr(0, std::max<std::size_t>(2, t.second.size() / 2));
}

// ---- The bare statements ---------------------------------------------------------

std::string column_text(sqlite3_stmt* st, int col) {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}
std::optional<std::string> column_opt_text(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  return column_text(st, col);
}
std::optional<std::int64_t> column_opt_int64(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st, col);
}

std::vector<MeetingListItem> read_meeting_items(sqlite3_stmt* st) {
  std::vector<MeetingListItem> items;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    items.push_back({
        .id = column_text(st, 0),
        .title = column_opt_text(st, 1),
        .started_at = sqlite3_column_int64(st, 2),
        .ended_at = column_opt_int64(st, 3),
        .duration_ms = column_opt_int64(st, 4),
        .status = column_text(st, 5),
        .has_summary = sqlite3_column_int64(st, 6) != 0,
        .notes = column_opt_text(st, 7),
        .folder_id = column_opt_text(st, 8),
    });
  if (rc != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(sqlite3_db_handle(st)));
  return items;
}

std::vector<MeetingListItem> bare_list(sqlite3_stmt* st, std::int64_t limit, std::int64_t offset,
                                       const std::string* folder) {
  sqlite3_reset(st);
  if (folder) sqlite3_bind_text(st, 1, folder->data(), static_cast<int>(folder->size()), SQLITE_STATIC);
  else sqlite3_bind_null(st, 1);
  sqlite3_bind_int64(st, 2, limit);
  sqlite3_bind_int64(st, 3, offset);
  return read_meeting_items(st);
}

std::vector<MeetingListItem> bare_search(sqlite3_stmt* st, const std::string& expression, std::int64_t limit) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, limit);
  return read_meeting_items(st);
}

std::vector<TranscriptChunkListItem> bare_transcript(sqlite3_stmt* st, const std::string& meeting_id) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, meeting_id.data(), static_cast<int>(meeting_id.size()), SQLITE_STATIC);
  std::vector<TranscriptChunkListItem> items;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    items.push_back(records::transcript_chunk_list_item(column_text(st, 0), sqlite3_column_int64(st, 1),
                                                        column_opt_text(st, 2)));
  if (rc != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(sqlite3_db_handle(st)));
  return items;
}

std::int64_t match_count(sqlite3* db, const std::string& expression) {
  Bare st(db, "SELECT count(*) FROM meetings_fts WHERE meetings_fts MATCH ?");
  sqlite3_bind_text(*st, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
  if (sqlite3_step(*st) != SQLITE_ROW) fail(std::string("count: ") + sqlite3_errmsg(db));
  return sqlite3_column_int64(*st, 0);
}

// ---- Benchmarks ------------------------------------------------------------------

template <class T>
void consume(benchmark::State& st, const db::Result<T>& r) {
  if (!r) st.SkipWithError(r.error().message.c_str());
  benchmark::DoNotOptimize(r);
}

void BM_list_page_ours(benchmark::State& st) {
  for (auto _ : st) consume(st, db::list_meeting_rows(*g_fixture->pool, kListLimit, 0));
}
void BM_list_page_bare(benchmark::State& st) {
  Bare stmt(g_fixture->bare, db::kListMeetingsSql);
  for (auto _ : st) benchmark::DoNotOptimize(bare_list(*stmt, kListLimit, 0, nullptr));
}
void BM_folder_page_ours(benchmark::State& st) {
  for (auto _ : st) consume(st, db::list_meeting_rows(*g_fixture->pool, kListLimit, 0, g_fixture->folder_id));
}
void BM_folder_page_bare(benchmark::State& st) {
  Bare stmt(g_fixture->bare, db::kListMeetingsSql);
  for (auto _ : st) benchmark::DoNotOptimize(bare_list(*stmt, kListLimit, 0, &g_fixture->folder_id));
}
void BM_transcript_ours(benchmark::State& st) {
  for (auto _ : st) consume(st, db::read_transcript_chunks(*g_fixture->pool, g_fixture->meeting_id));
}
void BM_transcript_bare(benchmark::State& st) {
  Bare stmt(g_fixture->bare, db::kTranscriptChunksSql);
  for (auto _ : st) benchmark::DoNotOptimize(bare_transcript(*stmt, g_fixture->meeting_id));
}
void BM_search_word_ours(benchmark::State& st) {
  for (auto _ : st) consume(st, db::search_meeting_rows(*g_fixture->pool, g_fixture->word_query, kSearchLimit));
}
void BM_search_word_bare(benchmark::State& st) {
  Bare stmt(g_fixture->bare, db::kSearchMeetingsSql);
  const std::string expression = *db::fts_phrase_query(g_fixture->word_query);
  for (auto _ : st) benchmark::DoNotOptimize(bare_search(*stmt, expression, kSearchLimit));
}
void BM_search_phrase_ours(benchmark::State& st) {
  for (auto _ : st)
    consume(st, db::search_meeting_rows(*g_fixture->pool, g_fixture->phrase_query, kSearchLimit));
}
void BM_search_phrase_bare(benchmark::State& st) {
  Bare stmt(g_fixture->bare, db::kSearchMeetingsSql);
  const std::string expression = *db::fts_phrase_query(g_fixture->phrase_query);
  for (auto _ : st) benchmark::DoNotOptimize(bare_search(*stmt, expression, kSearchLimit));
}

// ---- Through the dispatcher ------------------------------------------------------


// The application handle of the dispatched calls, on the fixture's pool.
struct Dispatch {
  bench::NoWindows shell;
  runtime::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  runtime::SystemClock clock;
  state::App app{.shell = shell, .runtime = runtime, .clock = clock, .app_data_dir = {}};

  explicit Dispatch(std::shared_ptr<db::Pool> pool) {
    app.pool.store(std::move(pool));
    commands::register_history_commands(app.commands);
  }
  ~Dispatch() { runtime.shutdown(); }

  // Sends a call; its answer's JSON text, as the page would receive it, comes through
  // the future.
  std::future<ipc::Reply> send(const char* name, json::Value args) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    if (!lib::invoke_handler(app, ipc::Call{name, std::move(args), "main", {}},
                             [promise](ipc::Reply r) { promise->set_value(std::move(r)); }))
      fail(std::string("no command ") + name);
    return answer;
  }
  static std::string text(const char* name, std::future<ipc::Reply> answer) {
    ipc::Reply reply = answer.get();
    if (!reply) fail(std::string(name) + ": " + reply.error());
    return *std::move(reply);
  }
  std::string call(const char* name, json::Value args) { return text(name, send(name, std::move(args))); }
};

Dispatch* g_dispatch = nullptr;

void BM_list_page_dispatch(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(g_dispatch->call("list_meetings", json::Value::object()));
}
// The meeting view sends its calls together and waits for all of them; one after the
// other is the slower form, kept for reference.
void BM_meeting_open_dispatch(benchmark::State& st) {
  const json::Value args{{"meetingId", g_fixture->meeting_id}};
  for (auto _ : st) {
    auto meeting = g_dispatch->send("get_meeting", args);
    auto chunks = g_dispatch->send("get_transcript_chunks", args);
    benchmark::DoNotOptimize(Dispatch::text("get_meeting", std::move(meeting)));
    benchmark::DoNotOptimize(Dispatch::text("get_transcript_chunks", std::move(chunks)));
  }
}
void BM_meeting_open_in_turn_dispatch(benchmark::State& st) {
  const json::Value args{{"meetingId", g_fixture->meeting_id}};
  for (auto _ : st) {
    benchmark::DoNotOptimize(g_dispatch->call("get_meeting", args));
    benchmark::DoNotOptimize(g_dispatch->call("get_transcript_chunks", args));
  }
}
void BM_meeting_open_bare(benchmark::State& st) {
  Bare row(g_fixture->bare, db::kMeetingRowSql), chunks(g_fixture->bare, db::kTranscriptChunksSql);
  const std::string& id = g_fixture->meeting_id;
  for (auto _ : st) {
    sqlite3_reset(*row);
    sqlite3_bind_text(*row, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(read_meeting_items(*row));
    benchmark::DoNotOptimize(bare_transcript(*chunks, id));
  }
}
void BM_search_word_dispatch(benchmark::State& st) {
  const json::Value args{{"query", g_fixture->word_query}};
  for (auto _ : st) benchmark::DoNotOptimize(g_dispatch->call("search_meetings", args));
}
void BM_search_phrase_dispatch(benchmark::State& st) {
  const json::Value args{{"query", g_fixture->phrase_query}};
  for (auto _ : st) benchmark::DoNotOptimize(g_dispatch->call("search_meetings", args));
}

// The reads of the same calls on the calling thread, answer text and all: the dispatched
// time less this is the dispatcher's (the arguments, the hop, the answer handed back).
void BM_list_page_json(benchmark::State& st) {
  for (auto _ : st) consume(st, db::meeting_list_json(*g_fixture->pool, kListLimit, 0));
}
void BM_meeting_open_json(benchmark::State& st) {
  for (auto _ : st) {
    consume(st, db::meeting_lookup_json(*g_fixture->pool, g_fixture->meeting_id));
    consume(st, db::transcript_chunks_json(*g_fixture->pool, g_fixture->meeting_id));
  }
}
void BM_search_word_json(benchmark::State& st) {
  for (auto _ : st) consume(st, db::search_meetings_json(*g_fixture->pool, g_fixture->word_query, kSearchLimit));
}
void BM_search_phrase_json(benchmark::State& st) {
  for (auto _ : st) consume(st, db::search_meetings_json(*g_fixture->pool, g_fixture->phrase_query, kSearchLimit));
}

// The hop alone: an empty task on the same runtime, answered through the same kind of
// promise. Every dispatched call pays it once; the meeting's calls in turn pay it twice.
void BM_task_hop(benchmark::State& st) {
  for (auto _ : st) {
    std::promise<void> promise;
    auto done = promise.get_future();
    if (!g_dispatch->runtime.spawn([&promise] { promise.set_value(); })) fail("the runtime refused a task");
    done.get();
  }
}

// Five runs of each, so that a busy moment of the machine moves the median little.
#define DB_BENCHMARK(fn) BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
DB_BENCHMARK(BM_list_page_ours);
DB_BENCHMARK(BM_list_page_bare);
DB_BENCHMARK(BM_folder_page_ours);
DB_BENCHMARK(BM_folder_page_bare);
DB_BENCHMARK(BM_transcript_ours);
DB_BENCHMARK(BM_transcript_bare);
DB_BENCHMARK(BM_search_word_ours);
DB_BENCHMARK(BM_search_word_bare);
DB_BENCHMARK(BM_search_phrase_ours);
DB_BENCHMARK(BM_search_phrase_bare);
DB_BENCHMARK(BM_list_page_dispatch)->UseRealTime();
DB_BENCHMARK(BM_meeting_open_dispatch)->UseRealTime();
DB_BENCHMARK(BM_meeting_open_in_turn_dispatch)->UseRealTime();
DB_BENCHMARK(BM_meeting_open_bare)->UseRealTime();
DB_BENCHMARK(BM_search_word_dispatch)->UseRealTime();
DB_BENCHMARK(BM_search_phrase_dispatch)->UseRealTime();
DB_BENCHMARK(BM_list_page_json)->UseRealTime();
DB_BENCHMARK(BM_meeting_open_json)->UseRealTime();
DB_BENCHMARK(BM_search_word_json)->UseRealTime();
DB_BENCHMARK(BM_search_phrase_json)->UseRealTime();
DB_BENCHMARK(BM_task_hop)->UseRealTime();

// Checks that each pair reads the same rows, so the ratios compare like with like.
void check_pairs(Fixture& f) {
  auto ids = [](const std::vector<MeetingListItem>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id + (m.has_summary ? "+" : "-") + m.status);
    return out;
  };
  Bare list(f.bare, db::kListMeetingsSql), search(f.bare, db::kSearchMeetingsSql), transcript(f.bare, db::kTranscriptChunksSql);
  auto page = must(db::list_meeting_rows(*f.pool, kListLimit, 0), "list");
  if (ids(page) != ids(bare_list(*list, kListLimit, 0, nullptr)) || page.size() != kListLimit)
    fail("the list pages differ");
  auto folder = must(db::list_meeting_rows(*f.pool, kListLimit, 0, f.folder_id), "folder list");
  if (ids(folder) != ids(bare_list(*list, kListLimit, 0, &f.folder_id)) || folder.size() != kListLimit)
    fail("the folder pages differ");
  for (const std::string* q : {&f.word_query, &f.phrase_query}) {
    auto hits = must(db::search_meeting_rows(*f.pool, *q, kSearchLimit), "search");
    if (ids(hits) != ids(bare_search(*search, *db::fts_phrase_query(*q), kSearchLimit)) || hits.empty())
      fail("the searches for \"" + *q + "\" differ");
  }
  auto chunks = must(db::read_transcript_chunks(*f.pool, f.meeting_id), "transcript");
  auto bare_chunks = bare_transcript(*transcript, f.meeting_id);
  if (chunks.size() != bare_chunks.size() || chunks.empty() || chunks.back().text != bare_chunks.back().text)
    fail("the transcripts differ");
  f.meeting_chunks = static_cast<std::int64_t>(chunks.size());
  f.word_hits = match_count(f.bare, *db::fts_phrase_query(f.word_query));
  f.phrase_hits = match_count(f.bare, *db::fts_phrase_query(f.phrase_query));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Fixture f;
  f.dir = fs::temp_directory_path() / ("orvane-db-bench-" + std::to_string(::getpid()));
  fs::remove_all(f.dir);
  fs::create_directories(f.dir);
  build(f);
  f.bare = open_bare(f.dir / "orvane.db");
  check_pairs(f);
  g_fixture = &f;
  std::printf("database: %d meetings, %d transcript rows, %.0f MB, built in %.1f s\n", kMeetings, kChunks,
              double(f.file_bytes) / 1e6, f.build_seconds);
  std::printf("folder page: %lld meetings in the folder; transcript: %lld rows shown\n",
              static_cast<long long>(f.folder_meetings), static_cast<long long>(f.meeting_chunks));
  std::printf("search \"%s\": %lld index hits; search \"%s\": %lld index hits\n\n", f.word_query.c_str(),
              static_cast<long long>(f.word_hits), f.phrase_query.c_str(), static_cast<long long>(f.phrase_hits));

  Dispatch dispatch(f.pool);
  g_dispatch = &dispatch;
  // The dispatched answer is the JSON of the same rows the bare statement reads.
  if (dispatch.call("list_meetings", json::Value::object()) !=
      records::write_meeting_list(must(db::list_meeting_rows(*f.pool, kListLimit, 0), "list")))
    fail("the dispatched list differs");

  orvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  struct Pair {
    const char* name;
    bool timed;  // held to the 10 ms target as well
  };
  const Pair pairs[] = {
      {"list_page", true}, {"folder_page", true}, {"transcript", false}, {"search_word", true}, {"search_phrase", true},
  };
  std::printf("\nratio ours/bare CPU, medians (target at most 1.3); time per call (list and search: target under 10 ms)\n");
  for (const auto& p : pairs) {
    const auto* a = reporter.find(std::string("BM_") + p.name + "_ours");
    const auto* b = reporter.find(std::string("BM_") + p.name + "_bare");
    if (!a || !b) continue;
    std::printf("  %-14s %.2f   ours %8.3f ms   bare %8.3f ms%s\n", p.name, a->cpu_s / b->cpu_s, a->real_s * 1e3,
                b->real_s * 1e3, p.timed ? "" : "   (no time target)");
  }

  // The front end's calls, wall-clock: the dispatcher, its task hop and the JSON answer
  // against the bare statements.
  const std::pair<const char*, const char*> dispatched[] = {
      {"list_page", "list_page"}, {"meeting_open", "meeting_open"}, {"meeting_open_in_turn", "meeting_open"},
      {"search_word", "search_word"}, {"search_phrase", "search_phrase"}};
  const double hop_s = reporter.real_s("BM_task_hop");
  std::printf("\nratio dispatched/bare wall-clock, medians (target at most 1.5, under 10 ms); task hop %.3f ms\n",
              hop_s * 1e3);
  for (const auto& [name, bare] : dispatched) {
    const auto* a = reporter.find(std::string("BM_") + name + "_dispatch");
    const auto* b = reporter.find(std::string("BM_") + bare + "_bare");
    if (!a || !b) continue;
    // The two calls of a meeting sent together wait on one hop's time, in turn on two.
    const int hops = std::string_view(name) == "meeting_open_in_turn" ? 2 : 1;
    const double gap = a->real_s - b->real_s;
    char share[64] = "no gap";
    if (gap > 0) std::snprintf(share, sizeof share, "task hops %3.0f%%", 100 * hops * hop_s / gap);
    std::printf("  %-20s %.2f   dispatched %8.3f ms   bare %8.3f ms   of the difference, %s%s\n", name,
                a->real_s / b->real_s, a->real_s * 1e3, b->real_s * 1e3, share,
                hops == 2 ? "   (one call after the other, for reference)" : "");
  }
  // The same reads without the dispatcher: how much of each gap is the reads' own.
  std::printf("\nthe reads on the calling thread, JSON answer written, medians\n");
  for (const auto& [name, bare] : dispatched) {
    const auto* a = reporter.find(std::string("BM_") + name + "_json");
    const auto* b = reporter.find(std::string("BM_") + bare + "_bare");
    const auto* d = reporter.find(std::string("BM_") + name + "_dispatch");
    if (!a || !b || !d) continue;
    // The reads with their answer written plus one hop: a dispatched call that adds nothing
    // else (the meeting's two reads run one after the other here, side by side dispatched).
    std::printf("  %-14s %.2f   reads %8.3f ms   bare %8.3f ms   dispatched less reads %8.3f ms   "
                "reads and one hop %.2f\n",
                name, a->real_s / b->real_s, a->real_s * 1e3, b->real_s * 1e3,
                (d->real_s - a->real_s) * 1e3, (a->real_s + hop_s) / b->real_s);
  }

  g_dispatch = nullptr;
  g_fixture = nullptr;
  sqlite3_close_v2(f.bare);
  f.pool.reset();
  fs::remove_all(f.dir);
  benchmark::Shutdown();
}
