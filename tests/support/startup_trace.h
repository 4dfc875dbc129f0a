#pragma once
// The application's start-up trace as another process reads it back from the app's standard
// error (QUILLORIN_STARTUP_TRACE): one "startup_trace origin_ns=N" line, then
// "startup_trace +MS WHAT" marks. Each mark is placed on the system's monotonic clock, the reader's
// steady_clock, so that a benchmark or a test lines the app's steps up with its own.

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillorin::testing {

struct TraceMark {
  double ms = 0;  // steady_clock's time since its epoch, in milliseconds
  std::string what;
};

/// The marks of `err` in the order written; nullopt when the trace was off (no origin line).
inline std::optional<std::vector<TraceMark>> startup_trace_marks(const std::string& err) {
  constexpr std::string_view kOrigin = "startup_trace origin_ns=";
  constexpr std::string_view kMark = "startup_trace +";
  const auto at = err.find(kOrigin);
  if (at == std::string::npos) return std::nullopt;
  std::vector<TraceMark> marks;
  const double origin_ms = std::stod(err.substr(at + kOrigin.size())) / 1e6;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kMark, 0) != 0) continue;
    const auto space = line.find(' ', kMark.size());
    if (space == std::string::npos) continue;
    marks.push_back({origin_ms + std::stod(line.substr(kMark.size(), space - kMark.size())), line.substr(space + 1)});
  }
  return marks;
}

/// The time of the first mark at `t` or later whose text starts with `prefix` and, when given,
/// holds `holding`; NaN when there is none (and when `t` is NaN: a step after a missing one).
inline double mark_after(const std::vector<TraceMark>& marks, double t, std::string_view prefix,
                         std::string_view holding = {}) {
  for (const TraceMark& m : marks) {
    if (m.ms >= t && m.what.starts_with(prefix) && (holding.empty() || m.what.find(holding) != std::string::npos)) {
      return m.ms;
    }
  }
  return NAN;
}

}  // namespace quillorin::testing
