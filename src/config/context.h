#pragma once
// The sink of this subsystem's warn lines, which the composition root points at the activity log.
//
// Threads: every function may be called from any thread.

#include <functional>
#include <string_view>

namespace quillorin::config {

/// Receives one warn line: its source ("config", "keys", "protector") and a snake_case
/// key=value message. The composition root points it at the activity log.
using WarnSink = std::function<void(std::string_view source, std::string_view message)>;

/// Replaces the sink; an empty one restores the default, which writes "[source] message" to
/// standard error.
void set_warn_sink(WarnSink sink);
/// Sends one warn line to the sink.
void warn(std::string_view source, std::string_view message);

}  // namespace quillorin::config
