/*
 * Breaks a nanosecond time into UTC calendar fields and prints them, either as a record timestamp
 * with an optional fraction or as a compact stamp. Both formatters go through to_civil, and
 * now_rfc3339 feeds the first from whichever clock it is given.
 */
#include "core/timestamp.h"

#include <cstdio>

namespace quillorin::core {

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

Civil to_civil(SystemTime t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so no part is negative: one nanosecond before
  // the epoch gives 1969-12-31 23:59:59 and 999999999 nanos.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto since_midnight = t - day_point;
  auto secs = floor<seconds>(since_midnight);
  hh_mm_ss<seconds> hms{secs};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               static_cast<long long>((since_midnight - secs).count())};
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t) {
  Civil c = to_civil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (c.nanos != 0) {
    // The coarsest unit that fits wins: 120000000 prints ".120", 123456000 prints ".123456" and
    // 123456700 prints ".123456700".
    if (c.nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", c.nanos / 1000000);
    } else if (c.nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", c.nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", c.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

// The fraction is dropped, so two times within one second give the same stamp.
std::string format_compact_utc(SystemTime t) {
  Civil c = to_civil(t);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

WallClock system_wall_clock() {
  return [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
}

std::string now_rfc3339(const WallClock& clock) { return format_rfc3339_utc(clock()); }

}  // namespace quillorin::core
