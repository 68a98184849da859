/*
 * Turns one prepared transcript into a POST and sorts the outcome into a parsed response or a
 * ProxyError. The session is loaded and checked first, so some errors arise before anything is
 * sent. After that the status code decides, and the body matters only for 200 and for the text of
 * unexpected statuses. The generator bases its retry and its RunEnd on the kind and status set
 * here.
 */
#include "summary/orvane_proxy.h"

#include <utility>

#include "net/body_text.h"
#include "net/http.h"
#include "summary/prompt.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/redact.h"

namespace orvane::summary {
namespace {

// Makes an absent value look different in the log from one that is present but empty.
std::string optional_debug(const std::optional<std::string_view>& v) {
  return v ? "Some(" + util::debug_quoted(*v) + ")" : std::string("None");
}

}  // namespace

std::string friendly_summary_error(std::string_view text) {
  // Searches the whole text, because the code arrives inside a longer "status=... body=..." string
  // built below.
  if (text.find("byok_key_invalid") != std::string_view::npos)
    return "Your own API key was rejected by the provider. Update it in Settings \xE2\x86\x92 Preferences.";
  return std::string(text);
}

std::expected<records::SummarizeResponse, ProxyError> summarize_via_proxy(const ProxyEnv& env,
                                                                          const ProxyInput& input) {
  using Kind = ProxyError::Kind;
  auto session = auth::load_session_file(env.session);  // logs the "[tokens]" line itself
  if (!session) return std::unexpected(ProxyError{Kind::network, session.error()});
  // No stored session gives the same kind as a 401, so the generator tries a refresh for it as
  // well.
  if (!*session) return std::unexpected(ProxyError{Kind::unauthorized, {}});
  // The order matters: the token is already in hand when the account is compared, so one loaded
  // after a change of account is refused here.
  if (auth::account_moved_on(env.session, env.account)) {
    return std::unexpected(ProxyError{Kind::network, std::string(auth::kAccountChangedBeforeSend)});
  }

  // A client of its own with the longer time limit; no connection is kept between calls.
  net::Client client(net::ClientOptions{.request_timeout = env.timeout, .max_idle = std::chrono::seconds(90)});

  // The line names the path only: the backend's address is a setting of the build.
  util::log_line("[orvane_proxy] POST " + std::string(kSummarizePath) +
                 " transcript_len=" + std::to_string(input.transcript.size()) +
                 " lang=" + optional_debug(input.language) +
                 " template_present=" + (input.template_prompt ? "true" : "false") +
                 " notes_present=" + (input.notes ? "true" : "false"));

  records::SummarizeRequest body{.transcript = input.transcript,
                                 .language = input.language,
                                 .template_prompt = input.template_prompt,
                                 .notes = input.notes};
  net::Request request{.method = "POST",
                       .url = std::string(env.backend) + std::string(kSummarizePath),
                       .headers = {{"Authorization", "Bearer " + (*session)->id_token},
                                   {"Content-Type", "application/json"}},
                       .body = records::write_summarize_request(body),
                       .cancel = env.cancel};
  auto answer = client.send(request);

  if (!answer) {
    util::log_line("[orvane_proxy] network error: " + answer.error().text());
    return std::unexpected(ProxyError{Kind::network, answer.error().text()});
  }
  const int status = answer->status;
  // The status can be known although the body failed, so this failure is kept apart from having no
  // answer at all.
  std::optional<std::string> body_failure;  // the client's text when the body broke off
  if (answer->body_failure) body_failure = answer->body_failure->text();
  util::log_line("[orvane_proxy] response status=" + std::to_string(status));

  // These three are settled by the status alone, whatever the body holds.
  switch (status) {
    case 401: return std::unexpected(ProxyError{Kind::unauthorized, {}});
    case 429: return std::unexpected(ProxyError{Kind::rate_limited, {}});
    case 503: return std::unexpected(ProxyError{Kind::at_capacity, {}});
    default: break;
  }
  if (status == 200) {
    // Status 200 is set here, while the parse failure below leaves it at 0. The generator tells
    // the two apart by that: a broken transfer may be tried again later, an unreadable answer is
    // lasting.
    if (body_failure) return std::unexpected(ProxyError{Kind::server, *body_failure, 200});
    auto parsed = records::read_summarize_response_text(answer->body);
    if (!parsed) return std::unexpected(ProxyError{Kind::server, parsed.error()});
    parsed->title = meaningful_title(parsed->title);
    return *std::move(parsed);
  }
  // The content type goes along with the raw bytes to the decoding, so that the error text is
  // readable.
  auto content_type = answer->header("Content-Type");
  const std::string text = util::body_for_text(net::decode_body_text(answer->body, content_type));
  // A 404, for instance, yields text starting "status=404 body=" and also keeps 404 as a number
  // for the generator's choice of RunEnd.
  return std::unexpected(ProxyError{Kind::server, "status=" + std::to_string(status) + " body=" + text, status});
}

}  // namespace orvane::summary
