// The summary generator: one run turns a transcribed meeting into its stored summary,
// action items and (where the meeting has none worth keeping) title, reporting its
// progress as SummaryProgress, SummaryError and SummaryReady messages.
//
// Two callers run it: the generate_summary command reports on the page's channel, and
// the automatic summary emits the application-wide "summary-event". Runs for different
// meetings may overlap; the caller makes sure one meeting has at most one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "db/pool.h"
#include "host/shell.h"
#include "records/capture_event.h"
#include "records/participants.h"
#include "records/transcript.h"
#include "state/app.h"
#include "summary/language.h"
#include "summary/orvane_proxy.h"

namespace orvane::summary {

// Where a run's messages go.
class SummaryReporter {
 public:
  virtual ~SummaryReporter() = default;
  // False when the message could not reach its page.
  virtual bool report(const records::CaptureEvent& event) = 0;
  // Whether an undelivered "preparing", "sending" or "saving" ends the run (the page that
  // asked has gone, so nobody waits for the result).
  virtual bool ends_when_undelivered() const = 0;
};

// The command's reporter: the page's channel.
class ChannelReporter final : public SummaryReporter {
 public:
  explicit ChannelReporter(ipc::ChannelPtr channel) : channel_(std::move(channel)) {}
  bool report(const records::CaptureEvent& event) override;
  bool ends_when_undelivered() const override { return true; }

 private:
  ipc::ChannelPtr channel_;
};

// The automatic summary's reporter: "summary-event" to every window.
class EventReporter final : public SummaryReporter {
 public:
  explicit EventReporter(host::Shell& shell) : shell_(shell) {}
  bool report(const records::CaptureEvent& event) override;
  bool ends_when_undelivered() const override { return false; }

 private:
  host::Shell& shell_;
};

inline constexpr std::string_view kSummaryEvent = "summary-event";
inline constexpr std::string_view kNoTranscript =
    "No transcript found. The meeting may have been too short to transcribe.";

// How a run ended, when it did not end with an error text.
enum class RunEnd {
  stored,            // SummaryReady was reported
  failed_lasting,    // SummaryError for a failure that another try would meet again
  failed_transient,  // SummaryError for a failure that may mend by itself (offline,
                     // signed out, rate limit, backend trouble): worth another try later
  page_gone,         // the command's page went away; nothing further was done
  account_changed,   // a sign-out or another sign-in came meanwhile: nothing further was
                     // sent, stored or reported
};

struct SummaryRequest {
  std::string meeting_id;
  std::optional<std::string> template_id{};
  std::optional<std::string> locale{};
};

struct GeneratorOptions {
  LanguageDetector detector = detect_with_cld2;
  std::chrono::milliseconds request_timeout = kSummarizeTimeout;
  // Fires at shutdown: the request to the backend is given up at once.
  std::stop_token stop{};
  // The account generation the run is for, when its caller noted it before (a retry of a
  // run that failed); none: the one at the run's start.
  std::optional<std::uint64_t> account{};
};

// Runs the generator. The only error result is the text of a failure to resolve the
// application data folder (or of a database that is not open); every other outcome is
// reported to `reporter` and ends in a RunEnd.
std::expected<RunEnd, std::string> generate_meeting_summary(state::App& app, const SummaryRequest& request,
                                                            SummaryReporter& reporter,
                                                            const GeneratorOptions& options = {});

// ---- Steps, also used on their own ---------------------------------------------------

// The user's name: the first participant marked self. The other side's name: the only
// participant not marked self, and only when someone is marked self.
std::optional<std::string> self_name_rule(const std::vector<records::Participant>& participants);
std::optional<std::string> them_name_rule(const std::vector<records::Participant>& participants);

// The transcript text the request is made of, before the cap: labelled with both names
// when both are known, else the participants line followed by the generic labelling.
std::string labelled_transcript(const std::vector<records::TranscriptChunkListItem>& chunks,
                                const std::vector<records::Participant>& participants);

// The template prompt for an optional template identifier: a built-in template, else a
// stored one not deleted; none (logged) when neither is found.
std::optional<std::string> resolve_template_prompt(db::Pool& pool, const std::optional<std::string>& template_id,
                                                   const std::optional<std::string>& locale);

}  // namespace orvane::summary
