#pragma once
// Record timestamps: UTC RFC 3339 with an injectable clock.

#include <chrono>
#include <functional>
#include <string>

namespace quillorin::core {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// "2026-03-01T09:15:02.123456700+00:00": the fraction only when not zero, with 3 digits for
/// whole milliseconds, 6 for whole microseconds, 9 otherwise; the offset always "+00:00".
std::string format_rfc3339_utc(SystemTime t);

/// "20260301T091502Z"-style compact UTC stamp for file names.
std::string format_compact_utc(SystemTime t);

/// The wall clock; tests swap it for a fixed one.
using WallClock = std::function<SystemTime()>;
WallClock system_wall_clock();

/// The current time as a record timestamp.
std::string now_rfc3339(const WallClock& clock = system_wall_clock());

}  // namespace quillorin::core
