#include "transcribe/meeting_transcription.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "auth/session_store.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/sqlite.h"
#include "db/sync_queue.h"
#include "records/capture_event.h"
#include "transcribe/archive.h"
#include "transcribe/cloud_client.h"
#include "transcribe/track_transcription.h"
#include "util/log.h"
#include "util/unicode.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeleteTranscriptSql = "DELETE FROM transcript_chunks WHERE meeting_id = ?";

// The same row as db::insert_transcript_chunk writes, on the connection of the rewrite's
// transaction.
constexpr std::string_view kInsertChunkSql =
    "INSERT INTO transcript_chunks\n"
    "            (meeting_id, text, start_ms, end_ms, speaker, is_final, device_id,\n"
    "             client_updated_at, filtered)\n"
    "         VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)";

constexpr std::string_view kStoreArchivePathsSql =
    "UPDATE transcription_jobs\n"
    "         SET mic_archive_path = ?, sys_archive_path = ?, updated_at = ?\n"
    "         WHERE id = ?";

void log(const std::string& line) { util::log_line("[transcribe/worker] " + line); }

// ---- Run claims ---------------------------------------------------------------------------

struct RunRegistry {
  std::mutex mutex;
  std::condition_variable_any released;
  std::set<std::string, std::less<>> held;
};

RunRegistry& registry() {
  static RunRegistry r;
  return r;
}

// ---- Names --------------------------------------------------------------------------------

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_fold_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool contains_folded(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const std::string& n) { return ascii_fold_equal(n, name); });
}

// ---- The rewrite --------------------------------------------------------------------------

db::Result<> insert_row(db::Connection& conn, const JobContext& ctx, const LabelledSegment& seg,
                        std::int64_t watermark, bool filtered) {
  if (auto r = db::execute(conn, kInsertChunkSql, ctx.meeting_id, seg.text, seg.start_ms, seg.end_ms, seg.speaker,
                           ctx.device_id, watermark, static_cast<std::int64_t>(filtered ? 1 : 0));
      !r)
    return std::unexpected(r.error());
  if (filtered) return {};
  const std::string id = db::chunk_sync_id(ctx.meeting_id, seg.start_ms, seg.end_ms, seg.speaker);
  const std::string payload = db::transcript_chunk_payload(id, ctx.meeting_id, seg.text, seg.start_ms,
                                                           seg.end_ms, seg.speaker, ctx.device_id, watermark);
  return db::enqueue_sync_op(conn, "insert", "transcript_chunks", id, payload, ctx.device_id, watermark);
}

using TrackOutcome = std::expected<TrackResult, std::string>;

TrackOutcome run_track(const JobContext& ctx, const TrackInput& input) {
  try {
    return transcribe_track(ctx, input);
  } catch (const std::exception& e) {
    return std::unexpected(input.track + " track: " + e.what());
  } catch (...) {
    return std::unexpected(input.track + " track: unknown failure");
  }
}

void append(std::vector<LabelledSegment>& to, std::vector<LabelledSegment>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void remove_wav(const fs::path& path) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (!removed) {
    const std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    util::log_line("[transcribe] Could not delete WAV " + path.string() + ": " + why);
  }
}

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.native()); }

}  // namespace

// ---- Run claims ---------------------------------------------------------------------------

MeetingRunClaim::~MeetingRunClaim() {
  RunRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.held.find(meeting_id_); it != r.held.end()) r.held.erase(it);
  }
  r.released.notify_all();
}

std::shared_ptr<MeetingRunClaim> claim_meeting_run(std::string_view meeting_id, std::stop_token stop) {
  RunRegistry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.held.contains(meeting_id))
    log(std::string(meeting_id) + ": another transcription of this meeting is running — waiting for it");
  if (!r.released.wait(lock, stop, [&] { return !r.held.contains(meeting_id); })) return nullptr;
  r.held.emplace(meeting_id);
  return std::make_shared<MeetingRunClaim>(std::string(meeting_id));
}

std::shared_ptr<MeetingRunClaim> try_claim_meeting_run(std::string_view meeting_id) {
  RunRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.held.contains(meeting_id)) return nullptr;
  r.held.emplace(meeting_id);
  return std::make_shared<MeetingRunClaim>(std::string(meeting_id));
}

bool any_meeting_run_held() {
  RunRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.held.empty();
}

// ---- Names --------------------------------------------------------------------------------

std::vector<std::string> self_names(const std::vector<records::Participant>& participants,
                                    const std::optional<std::string>& token_name) {
  std::vector<std::string> names;
  for (const auto& p : participants) {
    if (p.self == true) names.push_back(p.name);
  }
  if (token_name) {
    const std::string_view trimmed = util::trim_white_space(*token_name).value_or(std::string_view(*token_name));
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

std::optional<std::string> remote_speaker_name(std::int64_t start_ms, std::int64_t end_ms,
                                               const std::vector<records::MicPoint>& timeline,
                                               const std::vector<std::string>& self) {
  std::size_t found = timeline.size();
  for (std::size_t i = timeline.size(); i-- > 0;) {
    if (timeline[i].t <= start_ms) {
      found = i;
      break;
    }
  }
  if (found == timeline.size()) return std::nullopt;
  const std::int64_t limit = std::max(end_ms, start_ms + 1);
  std::vector<std::string> names;
  for (std::size_t i = found; i < timeline.size(); ++i) {
    const auto& point = timeline[i];
    if (i != found && point.t >= limit) continue;
    if (!point.open) return std::nullopt;
    for (const auto& name : *point.open) {
      if (contains_folded(self, name) || contains_folded(names, name)) continue;
      names.push_back(name);
    }
  }
  if (names.size() != 1) return std::nullopt;
  return names.front();
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t len = byte < 0x80 ? 1 : util::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

void name_remote_speakers(const JobContext& ctx, std::vector<LabelledSegment>& kept) {
  auto timeline = db::read_speaker_timeline(*ctx.pool, ctx.meeting_id);
  if (!timeline || timeline->empty()) return;
  auto participants = db::read_participants(*ctx.pool, ctx.meeting_id);
  const std::vector<records::Participant> people = participants ? *std::move(participants)
                                                                : std::vector<records::Participant>{};

  // The session read logs its own "[tokens] ..." line; an unreadable one gives no name.
  std::optional<std::string> token_name;
  if (ctx.app.session_file.folder) {
    if (auto session = auth::load_session_file(ctx.app.session_file); session && *session)
      token_name = auth::id_token_name((*session)->id_token);
  }
  const std::vector<std::string> self = self_names(people, token_name);
  const bool identified = std::ranges::any_of(people, [&](const auto& p) { return contains_folded(self, p.name); });
  if (!identified) {
    log(ctx.meeting_id + ": user not identified among the call's names; remote speakers stay \"them\"");
    return;
  }
  std::size_t remote = 0, named = 0;
  for (auto& seg : kept) {
    if (seg.speaker != "them") continue;
    ++remote;
    if (auto name = remote_speaker_name(seg.start_ms, seg.end_ms, *timeline, self)) {
      seg.speaker = truncate_chars(*name, 40);
      ++named;
    }
  }
  log(ctx.meeting_id + ": named " + std::to_string(named) + " of " + std::to_string(remote) +
      " remote segment(s) from the open-mic timeline");
}

namespace {

// Lowers the calling thread's scheduling priority to the least: archive encoding gives
// way to the transcript and to whatever else the machine runs.
void lower_this_thread_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

// The archive of one run. Both tracks are encoded at the lowest priority on two threads
// of their own (never the blocking pool, whose threads the transcript and the next stop
// need) into ".partial" files, while the tracks are transcribed; what becomes of them is
// decided once the run knows its outcome. Whatever way the run ends it waits for them: a
// run that returned early would otherwise release the meeting while its writes go on,
// and the next run would write the same ".partial" files at the same time.
class ArchiveRun {
 public:
  ArchiveRun(const JobContext& ctx, const std::string& job_id)
      : ctx_(ctx), job_id_(job_id),
        ogg_{archive_path(ctx.recordings_dir, ctx.meeting_id, "mic"),
             archive_path(ctx.recordings_dir, ctx.meeting_id, "sys")} {
    const fs::path wav[2] = {ctx.mic_wav_path, ctx.sys_wav_path};
    for (int t = 0; t < 2; ++t) {
      try {
        threads_[t] = std::jthread([this, t, wav = wav[t]] {
          lower_this_thread_priority();
          try {
            encoded_[t] = encode_archive_partial(wav, ogg_[t], give_up_.get_token());
          } catch (const std::exception& e) {
            encoded_[t] = std::unexpected(std::string("archive: ") + e.what());
          }
        });
      } catch (const std::system_error& e) {
        encoded_[t] = std::unexpected(std::string("archive_join: ") + e.what());
      }
    }
  }
  ~ArchiveRun() {
    if (!settled_) (void)settle(false);
  }
  // The program is ending: the encodes stop within a second of audio, and their partial
  // files go. At the lowest priority on a busy machine they would hold the end up for
  // minutes; the next start encodes again. A stop of the job gives them up at any time,
  // also while the run waits for them after storing its transcript.
  void give_up() { give_up_.request_stop(); }
  bool given_up() const { return give_up_.stop_requested(); }
  ArchiveRun(const ArchiveRun&) = delete;
  ArchiveRun& operator=(const ArchiveRun&) = delete;

  // Waits for both encodes and places them. After a run that stored its transcript they
  // replace the archives there; after any other end only where no archive exists yet, so
  // a failed run never leaves worse archives than before and a first run's audio stays
  // reachable; once the account has changed nowhere. Once both archives exist their paths
  // are stored with the job. Ok when both
  // tracks of this run are archived: only then may the WAV files go.
  std::expected<void, std::string> settle(bool transcript_stored) {
    settled_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    // The account changed: its recordings are wiped, and the next account's get none.
    const bool account_gone = account_changed(ctx_);
    std::expected<void, std::string> outcome;
    for (int t = 0; t < 2; ++t) {
      std::error_code ec;
      const bool placed =
          !account_gone && encoded_[t] && (transcript_stored || !fs::exists(ogg_[t], ec));
      if (placed) encoded_[t] = commit_archive(ogg_[t]);
      if (!encoded_[t] && outcome) outcome = encoded_[t];
      fs::remove(partial_archive_path(ogg_[t]), ec);
    }
    std::error_code ec;
    if (account_gone) return std::unexpected(std::string(kAccountChanged));
    if (fs::exists(ogg_[0], ec) && fs::exists(ogg_[1], ec)) {
      // A failure to note the paths is passed over: the archives exist regardless.
      if (auto lease = ctx_.pool->acquire()) {
        (void)db::execute(**lease, kStoreArchivePathsSql, path_text(ogg_[0]), path_text(ogg_[1]),
                          ctx_.app.clock.now_unix_ms(), job_id_);
      }
    }
    return outcome;
  }

 private:
  const JobContext& ctx_;
  const std::string& job_id_;
  fs::path ogg_[2];
  std::expected<void, std::string> encoded_[2] = {std::unexpected(std::string("archive_join: not run")),
                                                  std::unexpected(std::string("archive_join: not run"))};
  std::stop_source give_up_;  // outlives the threads that read it
  std::stop_callback<std::function<void()>> on_job_stop_{ctx_.stop, [this] { give_up(); }};
  std::jthread threads_[2];   // joined by settle, or when dropped
  bool settled_ = false;
};

}  // namespace

// ---- The run ------------------------------------------------------------------------------

std::expected<void, std::string> replace_transcript(const JobContext& ctx, const std::vector<LabelledSegment>& kept,
                                                    const std::vector<LabelledSegment>& filtered) {
  auto done = db::write_transaction(*ctx.pool, [&](db::Connection& conn) -> db::Result<> {
    // Under the write lock, which the wipe holds while it raises the generation.
    if (account_changed(ctx)) return std::unexpected(db::Error{SQLITE_ABORT, std::string(kAccountChanged)});
    if (auto r = db::execute(conn, kDeleteTranscriptSql, ctx.meeting_id); !r) return std::unexpected(r.error());
    const std::int64_t watermark = ctx.app.clock.now_unix_ms();
    for (const auto& seg : kept) {
      if (auto r = insert_row(conn, ctx, seg, watermark, false); !r) return r;
    }
    for (const auto& seg : filtered) {
      // A filtered row is extra; its failure is passed over, unless SQLite rolled the whole
      // transaction back with it (the later statements would then commit one by one).
      if (auto r = insert_row(conn, ctx, seg, watermark, true); !r && !conn.in_transaction()) return r;
    }
    const std::int64_t now = ctx.app.clock.now_unix_ms();
    return db::enqueue_sync_op(conn, "delete", "transcript_prune", ctx.meeting_id,
                               db::transcript_prune_payload(ctx.meeting_id, watermark), ctx.device_id, now);
  });
  if (!done) return std::unexpected(done.error().message);
  return {};
}

std::expected<void, std::string> transcribe_meeting(const JobContext& ctx, const std::string& job_id,
                                                   const std::function<void()>& transcript_stored) {
  std::shared_ptr<MeetingRunClaim> claim =
      ctx.meeting_claim ? ctx.meeting_claim : claim_meeting_run(ctx.meeting_id, ctx.stop);
  if (!claim || ctx.stop.stop_requested()) return std::unexpected(std::string(kInterrupted));

  // Both tracks into the archive while they are transcribed: the WAV files are final, and
  // the encodes use what the transcript leaves of the machine.
  ArchiveRun archives(ctx, job_id);

  // Both tracks at once; neither stops the other.
  auto refresh_lock = std::make_shared<SessionRefreshLock>();
  const TrackInput mic_in{job_id, "mic", ctx.mic_wav_path, refresh_lock, true};
  const TrackInput sys_in{job_id, "sys", ctx.sys_wav_path, refresh_lock, false};
  TrackOutcome sys = std::unexpected(std::string("sys track did not run"));
  TrackOutcome mic = std::unexpected(std::string("mic track did not run"));
  {
    std::jthread sys_thread([&] { sys = run_track(ctx, sys_in); });
    mic = run_track(ctx, mic_in);
  }
  const auto interrupted = [](const TrackOutcome& t) { return !t && t.error() == kInterrupted; };
  if (interrupted(mic) || interrupted(sys)) archives.give_up();

  // The microphone is the meeting; the other side may be missing.
  if (!mic) return std::unexpected(mic.error());
  TrackResult sys_track;
  if (!sys) {
    // A track that can be transcribed later (the model or the network is missing) keeps
    // the job open and its audio; only one that never can is left out.
    if (waits_for_later(sys.error()) || sys.error() == kInterrupted || ctx.stop.stop_requested()) {
      return std::unexpected(sys.error());
    }
    log("sys track failed (" + sys.error() + "), continuing with mic only");
  } else {
    sys_track = *std::move(sys);
  }
  const std::size_t mic_raw = mic->segments.size();
  const std::size_t sys_raw = sys_track.segments.size();

  // Filters, echo removal, one time line.
  FilterResult mic_f = filter_segments(std::move(mic->segments), "you", mic->speech_ranges);
  FilterResult sys_f = filter_segments(std::move(sys_track.segments), "them", sys_track.speech_ranges);
  std::vector<LabelledSegment> filtered = std::move(mic_f.filtered);
  append(filtered, std::move(sys_f.filtered));
  BleedResult bleed = split_bleed(std::move(mic_f.kept), sys_f.kept);
  const std::size_t bleed_count = bleed.bleed.size();
  append(filtered, std::move(bleed.bleed));
  std::vector<LabelledSegment> kept = std::move(bleed.kept);
  append(kept, std::move(sys_f.kept));
  std::ranges::stable_sort(kept, {}, &LabelledSegment::start_ms);

  name_remote_speakers(ctx, kept);
  log("mic_raw=" + std::to_string(mic_raw) + " sys_raw=" + std::to_string(sys_raw) +
      " → kept=" + std::to_string(kept.size()) + " filtered=" + std::to_string(filtered.size()) +
      " (bleed=" + std::to_string(bleed_count) + ")");

  // The stored transcript, all or nothing; the page hears of it once it is stored.
  if (auto r = replace_transcript(ctx, kept, filtered); !r) return r;
  for (const auto& seg : kept) {
    send_capture_event(ctx.on_capture, records::make_transcript_segment(ctx.meeting_id, seg.text, seg.start_ms,
                                                                        seg.end_ms, true, seg.speaker));
  }

  if (transcript_stored) transcript_stored();

  // The WAV files go only once both tracks of this run are archived.
  if (auto archived = archives.settle(true); !archived) {
    // Given up for the program's end: the job stays open with its WAV files, and the next
    // start archives them.
    if (archives.given_up()) return std::unexpected(std::string(kInterrupted));
    log("archive encode failed (" + archived.error() + ") — keeping WAVs");
  } else {
    remove_wav(ctx.mic_wav_path);
    remove_wav(ctx.sys_wav_path);
  }

  return set_job_status(*ctx.pool, ctx.app.clock.now_unix_ms(), job_id, "done", std::nullopt);
}

}  // namespace orvane::transcribe
