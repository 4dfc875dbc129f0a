#pragma once
// The audio capture facility over the PulseAudio client library (PipeWire's pulse server too).

#include <memory>
#include <optional>
#include <string>

#include "core/env.h"
#include "platform/audio_host.h"

namespace quillorin::platform::pulse {

/// The server address the host connects to: PULSE_SERVER, else "unix:" + PULSE_RUNTIME_PATH +
/// "/native", else "unix:" + XDG_RUNTIME_DIR + "/pulse/native"; nullopt leaves it to the library.
std::optional<std::string> pulse_server_address(const core::Env& env);

/// A host with its own threaded main loop. It connects on first use (and again after the server
/// went away, or when the address in `env` changed); `env` must outlive it.
std::shared_ptr<AudioHost> make_audio_host(const core::Env& env);

}  // namespace quillorin::platform::pulse
