#pragma once
// The insertion trace: numbered diagnostic lines on standard error, switched by
// QUILLORIN_INSERT_TRACE at the moment each line is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "insertion/context.h"
#include "platform/desktop.h"

namespace quillorin::insertion {

/// Takes the next trace number of a capture or an insertion: one process-wide counter that
/// starts at 1, incremented atomically whether or not the trace is on.
std::uint64_t next_insert_sequence();

/// Whether QUILLORIN_INSERT_TRACE, trimmed and ASCII-lower-cased, is "1", "true", "yes" or "on".
bool insert_trace_enabled(const core::Env& env);

/// Writes "[insert-trace #<sequence>] <message>" as one line when the trace is on; never fails.
void insert_trace(const Context& ctx, std::uint64_t sequence, std::string_view message);

/// "<none>", or "0x" and the handle in upper-case hexadecimal without leading zeros.
std::string format_optional_hwnd(std::optional<platform::WindowHandle> window);
/// Like format_optional_hwnd; a handle of 0 is no window.
std::string format_hwnd(platform::WindowHandle window);
/// "None", or "Some((x, y))".
std::string format_optional_point(const std::optional<platform::Point>& point);

}  // namespace quillorin::insertion
