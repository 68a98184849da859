/*
 * Checks the conversion of system clock times to Unix milliseconds and to RFC 3339 text, with an
 * offset given by the caller or taken from the local zone. Times before the epoch get their own
 * cases, since there rounding down and truncating differ.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::util {
namespace {

using namespace std::chrono;

// 2025-03-04T08:15:02Z
constexpr sys_seconds kBase = sys_days{2025y / March / 4} + 8h + 15min + 2s;

TEST(UnixMs, RoundsDownAlsoBeforeTheEpoch) {
  EXPECT_EQ(unix_ms(system_clock::time_point{}), 0);
  EXPECT_EQ(unix_ms(system_clock::time_point{1'999'999ns}), 1);
  EXPECT_EQ(unix_ms(system_clock::time_point{-1ns}), -1);
  // -1.000001 ms rounds down to -2, where plain integer division would give -1.
  EXPECT_EQ(unix_ms(system_clock::time_point{-1'000'001ns}), -2);
  EXPECT_EQ(unix_ms(kBase + 123'456'789ns), 1741076102123);
}

// Two readings bracket the call, which holds as long as the system clock is not set back in
// between.
TEST(UnixMs, NowFollowsTheSystemClock) {
  const std::int64_t before = unix_ms(system_clock::now());
  const std::int64_t now = now_unix_ms();
  const std::int64_t after = unix_ms(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(FormatRfc3339, Table) {
  struct Case {
    nanoseconds after_base;
    seconds offset;
    const char* want;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the shortest that loses nothing: 100ms stays ".100",
  // and 123456700ns needs all nine.
  const Case cases[] = {
      {0ns, 1h, "2025-03-04T09:15:02+01:00"},
      {123ms, 1h, "2025-03-04T09:15:02.123+01:00"},
      {100ms, 1h, "2025-03-04T09:15:02.100+01:00"},
      {123456us, 1h, "2025-03-04T09:15:02.123456+01:00"},
      {123000001ns, 1h, "2025-03-04T09:15:02.123000001+01:00"},
      {123456700ns, 1h, "2025-03-04T09:15:02.123456700+01:00"},
      {0ns, -(5h + 30min), "2025-03-04T02:45:02-05:30"},
      {0ns, 0s, "2025-03-04T08:15:02+00:00"},
      {-(8h + 15min + 3s), 0s, "2025-03-03T23:59:59+00:00"},  // day before, via the offset
      {16h, 9h, "2025-03-05T09:15:02+09:00"},                  // next day in the zone
      {0ns, 5h + 45min + 30s, "2025-03-04T14:00:02+05:45"},    // sub-minute part dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(kBase + c.after_base, c.offset), c.want) << c.want;
  }
}

TEST(FormatRfc3339, BeforeTheEpochKeepsAPositiveFraction) {
  // One millisecond before the epoch is second -1 plus 999 ms, hence 23:59:59.999.
  EXPECT_EQ(format_rfc3339(system_clock::time_point{-1ms}, 0s), "1969-12-31T23:59:59.999+00:00");
}

TEST(LocalRfc3339, UsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "<+0530>-5:30", 1);
  // POSIX TZ offsets count westwards, so "-5:30" means 5h 30min east of UTC.
  const std::string got = local_rfc3339(kBase);
  const seconds offset = local_utc_offset(kBase);
  // A variable that was unset is removed again, since an empty TZ is not the same as none.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(offset, 5h + 30min);
  EXPECT_EQ(got, "2025-03-04T13:45:02+05:30");
}

}  // namespace
}  // namespace orvane::util
