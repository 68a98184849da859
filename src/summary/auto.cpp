#include "summary/auto.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "auth/session_store.h"
#include "db/pool.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace orvane::summary {
namespace {

// The meetings whose summary runs; the mutex is held for one set operation only.
struct InFlight {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

InFlight& in_flight() {
  static InFlight set;
  return set;
}

// The last automatic failure of each meeting; the mutex is held for one map operation.
struct Failures {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> messages;
};

Failures& failures() {
  static Failures map;
  return map;
}

void forget_failure(std::string_view meeting_id) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (auto it = f.messages.find(meeting_id); it != f.messages.end()) f.messages.erase(it);
}

// Passes every message on and keeps the text of a failure.
class RememberingReporter final : public SummaryReporter {
 public:
  explicit RememberingReporter(SummaryReporter& inner) : inner_(inner) {}
  bool report(const records::CaptureEvent& event) override {
    if (const auto* error = std::get_if<records::CaptureEvent::SummaryError>(&event.payload)) {
      auto& f = failures();
      std::lock_guard lock(f.mutex);
      f.messages.insert_or_assign(error->meeting_id, error->message);
    }
    return inner_.report(event);
  }
  bool ends_when_undelivered() const override { return inner_.ends_when_undelivered(); }

 private:
  SummaryReporter& inner_;
};

constexpr std::string_view kHasSummarySql = "SELECT EXISTS(SELECT 1 FROM summaries WHERE meeting_id = ?)";
constexpr std::string_view kMarkFailedSql = "UPDATE meetings SET summary_failed_at = ? WHERE id = ?";
constexpr std::string_view kPendingSql =
    "SELECT m.id FROM meetings m\n"
    "         WHERE m.started_at >= ?\n"
    "           AND m.summary_failed_at IS NULL\n"
    "           AND NOT EXISTS (SELECT 1 FROM summaries s WHERE s.meeting_id = m.id)\n"
    "           AND EXISTS (SELECT 1 FROM transcript_chunks c WHERE c.meeting_id = m.id)\n"
    "           AND NOT EXISTS (SELECT 1 FROM transcription_jobs j\n"
    "                           WHERE j.meeting_id = m.id AND j.status = 'processing')\n"
    "         ORDER BY m.started_at ASC";

// True when the meeting has a summary; a failed query counts as none.
bool has_summary(db::Pool& pool, std::string_view meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return false;
  auto exists = db::query_one(**lease, kHasSummarySql, [](db::Statement& st) { return st.int64(0) != 0; },
                              meeting_id);
  return exists && *exists;
}

}  // namespace

SummaryGuard::~SummaryGuard() {
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  if (auto it = set.ids.find(meeting_id_); it != set.ids.end()) set.ids.erase(it);
}

std::unique_ptr<SummaryGuard> try_begin_summary(std::string_view meeting_id) {
  auto& set = in_flight();
  {
    std::lock_guard lock(set.mutex);
    if (!set.ids.emplace(meeting_id).second) return nullptr;
  }
  forget_failure(meeting_id);  // a new run: an earlier failure no longer speaks for the meeting
  return std::make_unique<SummaryGuard>(std::string(meeting_id));
}

bool is_summary_in_flight(std::string_view meeting_id) {
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  return set.ids.contains(meeting_id);
}

bool any_summary_in_flight() {
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  return !set.ids.empty();
}

std::optional<std::string> last_auto_failure(std::string_view meeting_id) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (auto it = f.messages.find(meeting_id); it != f.messages.end()) return it->second;
  return std::nullopt;
}

void forget_auto_failures() {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  f.messages.clear();
}

AutoEnd auto_summarize_meeting(state::App& app, const std::string& meeting_id, const GeneratorOptions& options) {
  auto guard = try_begin_summary(meeting_id);
  if (!guard) return AutoEnd::not_run;
  auto pool = app.pool.load();
  if (!pool) return AutoEnd::not_run;
  if (has_summary(*pool, meeting_id)) return AutoEnd::not_run;

  util::log_line("[summary/auto] summarizing meeting_id=" + meeting_id);
  EventReporter events(app.shell);
  RememberingReporter reporter(events);
  auto outcome = generate_meeting_summary(app, SummaryRequest{meeting_id}, reporter, options);
  if (outcome && *outcome == RunEnd::stored) return AutoEnd::stored;
  // The meeting went with the account that signed out: nothing to mark or try again.
  if (outcome && *outcome == RunEnd::account_changed) return AutoEnd::not_run;

  const std::string shown = outcome ? std::string("Ok(())") : "Err(" + util::debug_quoted(outcome.error()) + ")";
  util::log_line("[summary/auto] failed for meeting_id=" + meeting_id + ": " + shown);
  // A failure that may mend by itself (offline, signed out, a busy backend, shutdown)
  // leaves the meeting unmarked, to be tried again.
  if (outcome && *outcome == RunEnd::failed_transient) return AutoEnd::passing_failure;
  if (auto lease = pool->acquire())
    (void)db::execute(**lease, kMarkFailedSql, app.clock.now_unix_ms(), meeting_id);
  return AutoEnd::failed;
}

void spawn_auto_summary(state::App& app, std::string meeting_id) {
  // A thread of its own: the request may wait two minutes on the backend, which must not
  // hold a thread that commands need.
  (void)app.runtime.spawn_loop([&app, meeting_id = std::move(meeting_id)](std::stop_token stop) {
    (void)auto_summarize_meeting(app, meeting_id, GeneratorOptions{.stop = stop});
  });
}

std::expected<std::vector<std::string>, std::string> pending_summary_meetings(db::Pool& pool, std::int64_t now_ms) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  auto rows = db::query_all(**lease, kPendingSql, [](db::Statement& st) { return st.text(0); },
                            now_ms - kPendingScanWindowMs);
  if (!rows) return std::unexpected(rows.error().message);
  return *std::move(rows);
}

void pending_summary_scan(state::App& app, const GeneratorOptions& options, const AutoEnded& ended) {
  auto pool = app.pool.load();
  if (!pool) return;
  auto ids = pending_summary_meetings(*pool, app.clock.now_unix_ms());
  if (!ids) {
    util::log_line("[summary/auto] pending scan failed: " + ids.error());
    return;
  }
  if (!ids->empty()) util::log_line("[summary/auto] " + std::to_string(ids->size()) + " meeting(s) pending a summary");
  for (const std::string& id : *ids) {
    if (options.stop.stop_requested()) return;
    const AutoEnd end = auto_summarize_meeting(app, id, options);
    if (ended) ended(id, end);
  }
}

void pending_summary_scan(state::App& app) { pending_summary_scan(app, GeneratorOptions{.stop = app.runtime.stop_token()}); }

namespace {

// What the installed starters share: the meetings to try again and the loop that tries
// them, started with the first of them.
struct AutoSummaries {
  AutoSummaries(runtime::Clock& clock, RetryPolicy policy) : retries(clock, policy) {}
  SummaryRetries retries;
  std::once_flag loop_started;
  // The account generation each waiting meeting failed under.
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> accounts;
};

bool session_stored(state::App& app) {
  auto session = auth::load_session_file(app.session_file);
  return session && session->has_value();
}

void settle(state::App& app, const std::shared_ptr<AutoSummaries>& autos, const std::string& meeting_id, AutoEnd end,
            std::uint64_t account);

// One run for the account generation `account`; a run for an account that has gone since
// does nothing (the generator's account_changed).
void run_and_settle(state::App& app, const std::shared_ptr<AutoSummaries>& autos, const std::string& meeting_id,
                    std::stop_token stop, std::uint64_t account) {
  const AutoEnd end = auto_summarize_meeting(app, meeting_id, GeneratorOptions{.stop = stop, .account = account});
  settle(app, autos, meeting_id, end, account);
}

void settle(state::App& app, const std::shared_ptr<AutoSummaries>& autos, const std::string& meeting_id, AutoEnd end,
            std::uint64_t account) {
  {
    std::lock_guard lock(autos->mutex);
    if (end == AutoEnd::passing_failure) autos->accounts.insert_or_assign(meeting_id, account);
    else if (auto it = autos->accounts.find(meeting_id); it != autos->accounts.end()) autos->accounts.erase(it);
  }
  if (end != AutoEnd::passing_failure) {
    autos->retries.forget(meeting_id);
    return;
  }
  if (!autos->retries.failed(meeting_id)) return;
  std::call_once(autos->loop_started, [&app, &autos] {
    (void)app.runtime.spawn_loop([&app, autos](std::stop_token stop) {
      autos->retries.run(stop, [&app] { return session_stored(app); }, [&app, &autos, stop](const std::string& id) {
        // Tried again for the account it failed under: once that account has gone (a
        // sign-out, another user's sign-in), the retry ends without a word.
        std::optional<std::uint64_t> account;
        {
          std::lock_guard lock(autos->mutex);
          if (auto it = autos->accounts.find(id); it != autos->accounts.end()) account = it->second;
        }
        if (account) run_and_settle(app, autos, id, stop, *account);
        else autos->retries.forget(id);
      });
    });
  });
}

}  // namespace

void install_auto_summaries(state::App& app, RetryPolicy policy) {
  auto autos = std::make_shared<AutoSummaries>(app.clock, policy);
  app.hooks.spawn_auto_summary = [autos](state::App& a, std::string id) {
    // A thread of its own, as spawn_auto_summary gives; the run is for the account of now.
    const std::uint64_t account = auth::account_generation(a.session_file);
    (void)a.runtime.spawn_loop([&a, autos, id = std::move(id), account](std::stop_token stop) {
      run_and_settle(a, autos, id, stop, account);
    });
  };
  app.hooks.pending_summary_scan = [autos](state::App& a) {
    const std::uint64_t account = auth::account_generation(a.session_file);
    pending_summary_scan(a, GeneratorOptions{.stop = a.runtime.stop_token(), .account = account},
                         [&a, &autos, account](const std::string& id, AutoEnd end) { settle(a, autos, id, end, account); });
  };
  app.hooks.signed_in = [autos](state::App&) { autos->retries.wake(); };
}

}  // namespace orvane::summary
