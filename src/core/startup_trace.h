#pragma once
// Start-up timing marks on standard error, for finding where the time to the bar goes.
// Off unless QUILLORIN_STARTUP_TRACE is set (to anything); a mark then costs one line.
//
// Thread-safe: marks may come from any thread; enable once, before the first mark.

#include <string_view>

#include "core/env.h"

namespace quillorin::core {

inline constexpr std::string_view kStartupTraceVar = "QUILLORIN_STARTUP_TRACE";

/// Turns the marks on when `env` has QUILLORIN_STARTUP_TRACE. Times are counted from this call.
void enable_startup_trace(const Env& env);
/// Whether marks are written.
bool startup_trace_on();
/// Writes "startup_trace +MS WHAT" when the trace is on; nothing otherwise.
void startup_mark(std::string_view what);

}  // namespace quillorin::core
