#pragma once
// Where this subsystem's warn lines go: the composition root passes a sink (the activity log in
// the application, standard error in qcmd) to the functions that may warn.
//
// Threads: a sink may be called from any thread.

#include <functional>
#include <string_view>

namespace quillorin::config {

/// Receives one warn line: its source ("config", "keys", "protector") and a snake_case
/// key=value message.
using WarnSink = std::function<void(std::string_view source, std::string_view message)>;

/// Sends one warn line to `sink`, or writes "[source] message" to standard error when the sink
/// is empty.
void warn(const WarnSink& sink, std::string_view source, std::string_view message);

}  // namespace quillorin::config
