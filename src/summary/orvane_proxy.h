// The client of the vendor's summarisation endpoint: one POST of a prepared transcript,
// the answer's title, summary, model and action items back. It keeps no state and does
// not retry; the generator refreshes the session and calls again after Unauthorized.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/session_store.h"
#include "records/summarization.h"

namespace orvane::summary {

inline constexpr std::string_view kSummarizePath = "/v1/summarize";
inline constexpr std::chrono::milliseconds kSummarizeTimeout{120'000};

struct ProxyError {
  enum class Kind { unauthorized, rate_limited, at_capacity, network, server };
  Kind kind = Kind::network;
  std::string text;  // network and server only
  // server: the answer's status; 200 when its body broke off, 0 when a whole 200 answer
  // could not be read as a summary.
  int status = 0;

  bool operator==(const ProxyError&) const = default;
};

struct ProxyEnv {
  const auth::SessionFile& session;
  std::string_view backend;  // origin of the backend, without "/v1"
  std::chrono::milliseconds timeout = kSummarizeTimeout;
  std::stop_token cancel{};  // fires at shutdown: the request is given up at once
  // The account generation the request's work began under, when its caller fixes one:
  // once a sign-out or another sign-in has moved it on, the stored token is not sent
  // (Network with auth::kAccountChangedBeforeSend).
  std::optional<std::uint64_t> account{};
};

struct ProxyInput {
  std::string_view transcript;
  std::optional<std::string_view> language{};
  std::optional<std::string_view> template_prompt{};
  std::optional<std::string_view> notes{};
};

// Sends the request with the stored session's ID token. The answer's title is already
// passed through meaningful_title. A 200 whose body is unreadable, and any status other
// than 200, 401, 429 and 503, is Server; no answer within the time limit is Network.
std::expected<records::SummarizeResponse, ProxyError> summarize_via_proxy(const ProxyEnv& env,
                                                                          const ProxyInput& input);

// The sentence for a rejected own key when the text carries "byok_key_invalid", else the
// text unchanged.
std::string friendly_summary_error(std::string_view text);

}  // namespace orvane::summary
