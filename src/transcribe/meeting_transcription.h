// The meeting transcription: from a meeting's two WAV tracks to its stored transcript.
// Both tracks are transcribed at once, filtered, freed of microphone echo, merged in time
// order and labelled ("you" for the microphone, "them" for the other side, or a
// participant's name where the open-microphone timeline singles one out); the meeting's
// transcript rows are then replaced, both tracks archived as Ogg Opus, the WAV files
// removed and the job marked 'done'.
//
// The transcript is replaced in one transaction (the old rows, the new rows with their
// queue rows and the `transcript_prune` change), so a failing row leaves the earlier
// transcript as it was; and one run at a time holds a meeting, so two runs never mix
// their rows or write the same archive and WAV files at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "records/participants.h"
#include "transcribe/filters.h"
#include "transcribe/job.h"

namespace orvane::transcribe {

// ---- One run per meeting ----------------------------------------------------------------

// Holding a claim on a meeting is the right to transcribe it; released when the last
// reference goes.
class MeetingRunClaim {
 public:
  explicit MeetingRunClaim(std::string meeting_id) : meeting_id_(std::move(meeting_id)) {}
  ~MeetingRunClaim();
  MeetingRunClaim(const MeetingRunClaim&) = delete;
  MeetingRunClaim& operator=(const MeetingRunClaim&) = delete;
  const std::string& meeting_id() const { return meeting_id_; }

 private:
  std::string meeting_id_;
};

// Waits until no other run holds the meeting, then claims it; null when `stop` fires first.
std::shared_ptr<MeetingRunClaim> claim_meeting_run(std::string_view meeting_id, std::stop_token stop = {});
// Claims the meeting only when no run holds it now.
std::shared_ptr<MeetingRunClaim> try_claim_meeting_run(std::string_view meeting_id);
// Whether any run holds a meeting now.
bool any_meeting_run_held();

// ---- The run ------------------------------------------------------------------------------

// Runs the whole transcription of the job's meeting; the error text is the failing step's
// own message (a track's error, a database error). `transcript_stored` is called once the
// transcript is stored and sent, before the run waits for the archives.
std::expected<void, std::string> transcribe_meeting(const JobContext& ctx, const std::string& job_id,
                                                   const std::function<void()>& transcript_stored = {});

// Replaces the meeting's transcript rows in one transaction: the old rows go, the kept
// segments come with their queue rows, the filtered ones marked and unqueued, and one
// `transcript_prune` change carries the new rows' watermark. Any failure but that of a
// filtered row leaves the earlier transcript as it was.
std::expected<void, std::string> replace_transcript(const JobContext& ctx, const std::vector<LabelledSegment>& kept,
                                                    const std::vector<LabelledSegment>& filtered);

// ---- Speaker naming --------------------------------------------------------------------

// The names that identify the user: every participant marked self, then the ID token's
// name trimmed (when not empty).
std::vector<std::string> self_names(const std::vector<records::Participant>& participants,
                                    const std::optional<std::string>& token_name);

// The one remote name open on the timeline during [start, end), self names left out;
// none when the timeline says nothing, says null, or names more than one person.
std::optional<std::string> remote_speaker_name(std::int64_t start_ms, std::int64_t end_ms,
                                               const std::vector<records::MicPoint>& timeline,
                                               const std::vector<std::string>& self_names);

// The first `n` characters (Unicode scalar values) of `text`.
std::string truncate_chars(std::string_view text, std::size_t n);

// Gives remote ("them") segments of `kept` a participant's name where the meeting's
// timeline singles one out; logs what it did.
void name_remote_speakers(const JobContext& ctx, std::vector<LabelledSegment>& kept);

}  // namespace orvane::transcribe
