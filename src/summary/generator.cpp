/*
 * Carries one meeting through a fixed sequence: read the transcript, participants and notes,
 * choose language and template, send the request, then save the answer. Each stage is reported
 * through the SummaryReporter, whose ends_when_undelivered decides whether a lost message stops
 * the run. The account generation noted at the start is compared again after each network step, so
 * that a result is not stored for somebody else. An unauthorized answer leads to one session
 * refresh and one resend; other failures end the run as lasting or transient.
 */
#include "summary/generator.h"

#include <utility>

#include "auth/firebase.h"
#include "db/queries.h"
#include "host/device_id.h"
#include "records/templates.h"
#include "settings/language.h"
#include "summary/builtin_templates.h"
#include "summary/prompt.h"
#include "summary/storage.h"
#include "transcribe/job.h"
#include "util/log.h"
#include "util/unicode.h"

namespace orvane::summary {
namespace {

constexpr std::string_view kProvider = "orvane";
constexpr std::string_view kNotesSql = "SELECT notes FROM meetings WHERE id = ?";
constexpr std::string_view kStoredTemplateSql =
    "SELECT context, sections_json FROM note_templates WHERE id = ? AND deleted_at IS NULL";

using Event = records::CaptureEvent;

// The meeting's notes when they hold more than white space; a failed read is logged.
std::optional<std::string> read_meeting_notes(db::Pool& pool, std::string_view meeting_id) {
  // Notes are an optional extra to the request, so a failure here is only logged and the summary
  // goes on without them.
  auto lease = pool.acquire();
  if (!lease) {
    util::log_line("[summary] failed to read notes: " + lease.error().message);
    return std::nullopt;
  }
  auto row = db::query_optional(**lease, kNotesSql, [](db::Statement& st) { return st.opt_text(0); }, meeting_id);
  if (!row) {
    util::log_line("[summary] failed to read notes: " + row.error().message);
    return std::nullopt;
  }
  // Three layers are peeled off in turn: no such meeting, a NULL column, and text of white space
  // only. All of them count as having no notes, and the request then carries no notes field value.
  if (!*row || !**row || trim_unicode(***row).empty()) return std::nullopt;
  return std::move(***row);
}

// Both columns may be NULL, which is different from the row being absent: an absent row leaves no
// StoredTemplate at all.
struct StoredTemplate {
  std::optional<std::string> context;
  std::optional<std::string> sections_json;
};

std::string display(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// How lasting the failure behind a proxy error is: the backend's own trouble (5xx),
// limits and the network mend by themselves; a refused request (4xx) or an answer we
// cannot read would come back the same.
RunEnd end_for(const ProxyError& e) {
  // By example: 500 is transient and 404 lasting. Status 200 means the body broke off on the way,
  // which another try may cure, while status 0 marks a whole answer that could not be parsed and
  // is lasting.
  switch (e.kind) {
    case ProxyError::Kind::unauthorized:
    case ProxyError::Kind::rate_limited:
    case ProxyError::Kind::at_capacity:
    case ProxyError::Kind::network: return RunEnd::failed_transient;
    case ProxyError::Kind::server:
      return e.status >= 500 || e.status == 200 ? RunEnd::failed_transient : RunEnd::failed_lasting;
  }
  return RunEnd::failed_lasting;
}

// The first three kinds become fixed codes because their ProxyError carries no text. The other two
// pass their text on, with the sentence for a rejected own key put in where it applies.
std::string message_for(const ProxyError& e) {
  switch (e.kind) {
    case ProxyError::Kind::unauthorized: return "auth_failed";
    case ProxyError::Kind::rate_limited: return "rate_limited";
    case ProxyError::Kind::at_capacity: return "at_capacity";
    case ProxyError::Kind::network:
    case ProxyError::Kind::server: return friendly_summary_error(e.text);
  }
  return e.text;
}

}  // namespace

bool ChannelReporter::report(const records::CaptureEvent& event) {
  // The result of the send is handed back because this reporter ends the run when its page is
  // gone.
  return channel_->try_send(records::write_capture_event(event));
}

bool EventReporter::report(const records::CaptureEvent& event) {
  // An emitted event has no single receiver whose absence could matter, so delivery is always
  // reported as true.
  shell_.emit(kSummaryEvent, records::write_capture_event(event));
  return true;
}

std::optional<std::string> self_name_rule(const std::vector<records::Participant>& participants) {
  for (const auto& p : participants)
    if (p.self == true) return p.name;
  return std::nullopt;
}

std::optional<std::string> them_name_rule(const std::vector<records::Participant>& participants) {
  // Without a participant marked self, a lone other participant cannot be told apart from the
  // user, so no name is given.
  if (!self_name_rule(participants)) return std::nullopt;
  const records::Participant* other = nullptr;
  for (const auto& p : participants) {
    if (p.self == true) continue;
    if (other) return std::nullopt;  // two or more others: nobody in particular
    other = &p;
  }
  if (!other) return std::nullopt;
  return other->name;
}

std::string labelled_transcript(const std::vector<records::TranscriptChunkListItem>& chunks,
                                const std::vector<records::Participant>& participants) {
  auto self = self_name_rule(participants);
  auto them = them_name_rule(participants);
  // Both names are needed before either is used as a label. With self "A" and two others, them is
  // empty and the generic labels follow a line that lists the participants.
  if (self && them) return label_transcript(chunks, NamesPair{*std::move(self), *std::move(them)});
  return participants_line(participants) + label_transcript(chunks, std::nullopt);
}

std::optional<std::string> resolve_template_prompt(db::Pool& pool, const std::optional<std::string>& template_id,
                                                   const std::optional<std::string>& locale) {
  std::optional<std::string> prompt;
  if (template_id) {
    // Built-in templates are tried first and need no database access, so a stored row with the
    // same identifier would not be reached.
    if (const records::BuiltinTemplate* builtin = summary::find_builtin_template(*template_id)) {
      prompt = build_template_prompt(builtin->context, builtin->sections, locale);
    } else {
      std::optional<StoredTemplate> stored;
      // A failed lease or query leaves `stored` empty and so ends in the same fallback as a
      // missing or deleted template.
      if (auto lease = pool.acquire()) {
        auto row = db::query_optional(
            **lease, kStoredTemplateSql,
            [](db::Statement& st) { return StoredTemplate{st.opt_text(0), st.opt_text(1)}; }, *template_id);
        if (row) stored = *std::move(row);
      }
      if (stored) {
        // Sections that are NULL or cannot be read stay an empty list; the prompt is still built
        // from the context.
        std::vector<records::TemplateSection> sections;
        if (stored->sections_json)
          if (auto read = records::read_template_sections_text(*stored->sections_json)) sections = *std::move(read);
        prompt = build_template_prompt(stored->context.value_or(""), sections, locale);
      } else {
        util::log_line("[summary] template not found: " + *template_id + " \xE2\x80\x94 falling back to default");
      }
    }
  }
  util::log_line("[summary] template: id=" + display(template_id) +
                 " prompt_present=" + (prompt ? "true" : "false"));
  return prompt;
}

std::expected<RunEnd, std::string> generate_meeting_summary(state::App& app, const SummaryRequest& request,
                                                            SummaryReporter& reporter,
                                                            const GeneratorOptions& options) {
  const std::string& meeting_id = request.meeting_id;
  // The account the run is for. Once a sign-out or another sign-in has moved the
  // generation on, the meeting is no longer the signed-in account's: the run sends,
  // stores and reports nothing more.
  const std::uint64_t account = options.account.value_or(auth::account_generation(app.session_file));
  // Asked again at each point rather than remembered, since the generation can move on while the
  // run waits for the network.
  auto account_changed = [&] {
    if (!auth::account_moved_on(app.session_file, account)) return false;
    util::log_line("[summary] account changed during the summary of meeting " + meeting_id +
                   " \xE2\x80\x94 nothing more is sent or stored");
    return true;
  };
  // Delivery is ignored here because the callers return right after it in any case.
  auto fail = [&](std::string message, bool recoverable) {
    (void)reporter.report(Event::SummaryError{meeting_id, std::move(message), recoverable});
  };
  // "preparing", "sending" and "saving": false when the run must end because its page
  // has gone.
  std::uint32_t words = 0, tokens = 0;
  // Captures the counters by reference, so a call made after the transcript was measured reports
  // the real numbers.
  auto progress = [&](std::string_view state) {
    const bool delivered = reporter.report(Event::SummaryProgress{meeting_id, std::string(state), words, tokens});
    return delivered || !reporter.ends_when_undelivered();
  };

  if (account_changed()) return RunEnd::account_changed;
  (void)reporter.report(Event::SummaryProgress{meeting_id, "reading_transcript", 0, 0});
  auto pool = app.pool.load();
  // This error and the one for the data folder go back as the function's error text, with no
  // SummaryError reported.
  if (!pool) return std::unexpected(std::string("the database is not open"));

  auto chunks = db::read_transcript_chunks(*pool, meeting_id);
  if (!chunks) {
    fail("Failed to read transcript: " + chunks.error().message, false);
    return RunEnd::failed_lasting;
  }
  if (chunks->empty()) {
    fail(std::string(kNoTranscript), false);
    return RunEnd::failed_lasting;
  }
  // Participants only improve the labels, so a failed read is treated as an empty list.
  auto participants = db::read_participants(*pool, meeting_id).value_or(std::vector<records::Participant>{});

  // Both forms are kept: the capped text is sent and counted, the uncapped one goes to language
  // detection.
  const std::string labelled = labelled_transcript(*chunks, participants);
  const std::string capped = cap_transcript(labelled);
  words = static_cast<std::uint32_t>(util::count_words(capped));
  // A rough estimate of four bytes to a token, rounded down: 10,003 bytes give 2,500. The same
  // number is later stored with the summary.
  tokens = static_cast<std::uint32_t>(capped.size() / 4);
  const std::optional<std::string> notes = read_meeting_notes(*pool, meeting_id);

  if (!progress("preparing")) return RunEnd::page_gone;

  // The folder is needed only for the device identifier at the save, but resolving it now ends a
  // run that could not finish before a request is made.
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string language =
      resolve_summary_language(settings::active_language_or_auto(app), labelled, options.detector);
  const std::optional<std::string> template_prompt =
      resolve_template_prompt(*pool, request.template_id, request.locale);
  util::log_line("[summary] Using provider: " + std::string(kProvider));

  if (!progress("sending")) return RunEnd::page_gone;

  const ProxyEnv env{.session = app.session_file,
                     .backend = app.addresses.backend,
                     .timeout = options.request_timeout,
                     .cancel = options.stop,
                     .account = account};
  // The input holds views, so `capped`, `language`, `template_prompt` and `notes` must outlive
  // both sends.
  ProxyInput input{.transcript = capped, .language = language};
  if (template_prompt) input.template_prompt = *template_prompt;
  if (notes) input.notes = *notes;

  // Asked after each step that waited: before the refresh, the resend and the save.
  auto response = summarize_via_proxy(env, input);
  // Comes before the answer is looked at, so neither a summary nor an error for the former account
  // is reported.
  if (account_changed()) return RunEnd::account_changed;
  if (!response && response.error().kind == ProxyError::Kind::unauthorized) {
    util::log_line("[summary] Orvane 401 \xE2\x80\x94 refreshing session and retrying once");
    const auth::AuthEnv auth_env{app.session_file, app.addresses, app.clock};
    auto refreshed = auth::refresh_tokens(auth_env);
    if (account_changed()) return RunEnd::account_changed;
    if (!refreshed) {
      fail("Session refresh failed: " + refreshed.error().text(), true);
      return RunEnd::failed_transient;
    }
    // The same environment and input serve again: summarize_via_proxy loads the session at each
    // call and so picks up the refreshed token.
    response = summarize_via_proxy(env, input);
    if (account_changed()) return RunEnd::account_changed;
  }
  if (!response) {
    // A first Unauthorized was handled above; here it is the second answer.
    fail(message_for(response.error()), true);
    return end_for(response.error());
  }

  util::log_line("[summary] Summary received from " + std::string(kProvider) + " (" + response->model_used +
                 "), saving...");
  // Last point at which a vanished page ends the run; the summary just received is then dropped
  // unsaved.
  if (!progress("saving")) return RunEnd::page_gone;

  const std::string device_id = host::device_id_or_unknown(*dir);
  // The save is given the session and the account too. When it fails, the account is asked about
  // first, so that a change of account is not reported as a storage error.
  if (auto saved = save_summary_row(*pool, app.clock, app.session_file, account, meeting_id, response->summary_text,
                                    response->model_used, tokens, response->action_items, device_id);
      !saved) {
    if (account_changed()) return RunEnd::account_changed;
    fail("Failed to save summary: " + saved.error(), true);
    return RunEnd::failed_transient;
  }
  // Language and title follow only once the summary row is in place, and from here on the run ends
  // as stored.
  set_meeting_language(*pool, app.clock, meeting_id, language, device_id);
  // The title has already been through meaningful_title in the proxy client; when nothing was left
  // of it, the stored title is not touched.
  if (response->title) store_summary_title(*pool, app.clock, meeting_id, *response->title, device_id);

  util::log_line("[summary] Summary saved for meeting " + meeting_id);
  (void)reporter.report(Event::SummaryReady{meeting_id, response->summary_text, response->action_items,
                                            response->title});
  return RunEnd::stored;
}

}  // namespace orvane::summary
