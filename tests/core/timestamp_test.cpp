/*
 * Checks the RFC 3339 and compact UTC texts of time points built from one fixed base, so no result
 * depends on the real clock.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace quillorin::core {
namespace {

TEST(Timestamp, Rfc3339FractionDigits) {
  using namespace std::chrono;
  SystemTime base = SystemTime(sys_days{year{2026} / 3 / 1}.time_since_epoch()) + hours{9} + minutes{15} + seconds{2};
  struct Case {
    nanoseconds frac;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 10 ms
  // gives .010, while 123456700 ns needs all nine.
  for (const Case& c : {
           Case{nanoseconds{0}, "2026-03-01T09:15:02+00:00"},
           Case{milliseconds{123}, "2026-03-01T09:15:02.123+00:00"},
           Case{microseconds{123456}, "2026-03-01T09:15:02.123456+00:00"},
           Case{nanoseconds{123456700}, "2026-03-01T09:15:02.123456700+00:00"},
           Case{nanoseconds{1}, "2026-03-01T09:15:02.000000001+00:00"},
           Case{milliseconds{10}, "2026-03-01T09:15:02.010+00:00"},
       }) {
    EXPECT_EQ(format_rfc3339_utc(base + c.frac), c.text);
  }
  EXPECT_EQ(format_rfc3339_utc(SystemTime{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_compact_utc(base), "20260301T091502Z");
  WallClock fixed = [base] { return base; };
  EXPECT_EQ(now_rfc3339(fixed), "2026-03-01T09:15:02+00:00");
}

}  // namespace
}  // namespace quillorin::core
