// Whether an answer came from the backend (or the sign-in service) at all. Both answer
// with JSON or with nothing; behind a captive portal (hotel or airport Wi-Fi before its
// login) or a proxy every request is answered by that portal's own page, often with a
// success status. Taking such a page for the service's word would delete queued changes
// as sent, drop a delete as done or a key as refused, or a session or a password as
// wrong; the caller treats it as the network failure it is.
#pragma once

#include <optional>
#include <string>

#include "net/http.h"

namespace orvane::net {

// The rule, for an answer of any status: it is plainly not the backend's when
//   - its Content-Type is an HTML type (text/html, application/xhtml+xml; any case, any
//     parameters), or
//   - its body, past a UTF-8 byte-order mark and ASCII white space, begins with "<":
//     markup, which no JSON text can be, sent under another type or none.
// Anything else (an empty body, JSON, other text) is left to the caller, as before.
// Answers "not_backend_answer: " with the status and what gave the answer away, else none.
std::optional<std::string> foreign_answer(const Response& answer);

}  // namespace orvane::net
