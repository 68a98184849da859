// Automatic summaries and the guard that lets one meeting have at most one summary run:
// once after each transcription, and at start-up for recent meetings that have a
// transcript but no summary, each tried again while the program runs when it failed for a
// passing cause. Their messages go out as "summary-event".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "state/app_fwd.h"
#include "summary/generator.h"
#include "summary/retry.h"

namespace orvane::summary {

// ---- The in-flight guard --------------------------------------------------------------

// The token of one running summary; destroying it takes the meeting out of the set, also
// when the run is abandoned midway.
class SummaryGuard {
 public:
  explicit SummaryGuard(std::string meeting_id) : meeting_id_(std::move(meeting_id)) {}
  ~SummaryGuard();
  SummaryGuard(const SummaryGuard&) = delete;
  SummaryGuard& operator=(const SummaryGuard&) = delete;

 private:
  std::string meeting_id_;
};

// A guard, or none when a summary of the meeting runs already.
std::unique_ptr<SummaryGuard> try_begin_summary(std::string_view meeting_id);
bool is_summary_in_flight(std::string_view meeting_id);
// Whether a summary of any meeting runs now.
bool any_summary_in_flight();

// The message of the meeting's last failed automatic run, kept until another run of it
// begins: a page that opens the meeting after the failure was announced can still say
// why it has no summary.
std::optional<std::string> last_auto_failure(std::string_view meeting_id);
// Drops every kept failure text: their meetings went with the account's data.
void forget_auto_failures();

// ---- Automatic runs -------------------------------------------------------------------

// Seven days, the reach of the start-up scan.
inline constexpr std::int64_t kPendingScanWindowMs = 604'800'000;

// How an automatic run ended.
enum class AutoEnd {
  not_run,          // its summary runs already, it has one, there is no database, or the
                    // account changed while it ran
  stored,
  failed,           // for good: the meeting is marked
  passing_failure,  // offline, signed out, a busy backend: worth another try
};

// One automatic run: skipped silently when the meeting's summary runs already or it has
// one; otherwise the generator's run without template or locale. A failed run is logged;
// only a failure that another try would meet again marks the meeting (summary_failed_at),
// so a meeting recorded offline or signed out is summarised later.
AutoEnd auto_summarize_meeting(state::App& app, const std::string& meeting_id, const GeneratorOptions& options = {});

// Starts auto_summarize_meeting on a thread of its own and returns at once.
void spawn_auto_summary(state::App& app, std::string meeting_id);

// The ids of the meetings the start-up scan summarises, oldest first.
std::expected<std::vector<std::string>, std::string> pending_summary_meetings(db::Pool& pool, std::int64_t now_ms);

// Summarises each pending meeting in turn, each run ending before the next starts; each
// outcome goes to `ended` when one is given.
using AutoEnded = std::function<void(const std::string& meeting_id, AutoEnd end)>;
void pending_summary_scan(state::App& app, const GeneratorOptions& options, const AutoEnded& ended = {});
void pending_summary_scan(state::App& app);

// Hands both starters to the application handle (the transcription job and the start-up
// recovery call them through it), and the sign-in's notice. Runs that fail for
// a passing cause are tried again while the program runs, as `policy` says (retry.h), for
// the account they failed under: once it has gone, they end without a word.
void install_auto_summaries(state::App& app, RetryPolicy policy = {});

}  // namespace orvane::summary
