/*
 * Turns system clock instants into Unix milliseconds and date-time text. The local form asks the C
 * library for the zone's offset at that very instant, then hands both to the formatter, which
 * shifts the instant, splits it into day and time of day, and appends fraction and offset.
 */
#include "util/time.h"

#include <cstdio>
#include <ctime>

namespace orvane::util {

using namespace std::chrono;

std::int64_t unix_ms(system_clock::time_point t) {
  return floor<milliseconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix_ms() { return unix_ms(system_clock::now()); }

std::string format_rfc3339(system_clock::time_point t, seconds utc_offset) {
  const minutes offset = duration_cast<minutes>(utc_offset);  // truncates towards zero
  const auto local = time_point<system_clock, nanoseconds>(t) + offset;
  // Rounding down keeps the time of day non-negative before 1970: with no offset, one second
  // before the epoch is 23:59:59 on 31 December 1969.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                        static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));

  const long long ns = tod.subseconds().count();
  if (ns != 0) {
    // The coarsest unit that divides the nanoseconds exactly sets the digits: 120000000 gives .120
    // and 1500000 gives .001500.
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }

  const long long off = offset.count();
  // Hours and minutes come from the magnitude, with the sign written apart: -210 minutes give
  // -03:30.
  const long long abs_off = off < 0 ? -off : off;
  n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", off < 0 ? '-' : '+', abs_off / 60,
                    abs_off % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

seconds local_utc_offset(system_clock::time_point t) {
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // localtime_r is not required to load the zone settings itself, so tzset does it first.
  tzset();
  if (localtime_r(&secs, &tm) == nullptr) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

std::string local_rfc3339(system_clock::time_point t) {
  return format_rfc3339(t, local_utc_offset(t));
}

}  // namespace orvane::util
