// Wall-clock time: Unix milliseconds and the RFC 3339 local date-time text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvane::util {

// Milliseconds since the Unix epoch, rounded down (towards the past, also before 1970).
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

// The system clock in UTC as Unix milliseconds.
std::int64_t now_unix_ms();

// `t` as the local date-time of a zone `utc_offset` east of UTC, in the RFC 3339 form
// YYYY-MM-DDTHH:MM:SS[.fraction]+HH:MM. The fraction appears only when the time has one,
// with 3, 6 or 9 digits (the fewest that are exact). The offset is always written with a
// sign and never as "Z". Seconds of the offset below a whole minute are dropped, both from
// the offset text and from the local time, so that the text still names the instant `t`.
std::string format_rfc3339(std::chrono::system_clock::time_point t,
                           std::chrono::seconds utc_offset);

// Offset of the local time zone from UTC at instant `t` (0 when it cannot be had).
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point t);

// format_rfc3339 of `t` in the local time zone.
std::string local_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace orvane::util
