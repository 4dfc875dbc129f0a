#pragma once
// What the composition root hands to the settings and key commands: the credential protector
// and the sink of this subsystem's warn lines.
//
// Threads: every function may be called from any thread. Ownership: the protector set here is
// shared by every command until it is replaced; the default one (one per application directory)
// is made on first use and kept until the process ends.

#include <functional>
#include <memory>
#include <string_view>

#include "framework/app.h"
#include "platform/protector.h"

namespace quillorin::config {

/// Receives one warn line: its source ("config", "keys", "protector") and a snake_case
/// key=value message. The composition root points it at the activity log.
using WarnSink = std::function<void(std::string_view source, std::string_view message)>;

/// Replaces the sink; an empty one restores the default, which writes "[source] message" to
/// standard error.
void set_warn_sink(WarnSink sink);
/// Sends one warn line to the sink.
void warn(std::string_view source, std::string_view message);

/// Replaces the protector the commands use; nullptr restores the default.
void set_protector(std::shared_ptr<platform::Protector> protector);
/// The protector set by set_protector, else the default: libsodium with the key in the Secret
/// Service or in protector.key in the application directory of `app` (made on first use).
std::shared_ptr<platform::Protector> protector_for(framework::App& app);

}  // namespace quillorin::config
