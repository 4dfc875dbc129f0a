#pragma once
// What the insertion operations work with: the desktop, the input simulation, the clipboard,
// the environment (trace switch, pointer restore mode), the clock of their fixed waits and the
// sink of their trace lines.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/env.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/input_simulator.h"

namespace quillorin::insertion {

/// A plain value; copies share the services. The services and `env` outlive every copy.
struct Context {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<platform::InputSimulator> input;
  std::shared_ptr<platform::Clipboard> clipboard;
  core::Env* env = nullptr;
  /// Blocks the calling thread for a fixed wait; empty: the thread sleeps. Tests pass a fake clock.
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Receives each whole trace line with its line feed; empty: standard error.
  std::function<void(std::string_view)> trace_sink;

  void wait(std::chrono::milliseconds d) const;
};

/// A context of these services, with real waits and the trace on standard error.
std::shared_ptr<const Context> make_context(std::shared_ptr<platform::Desktop> desktop,
                                            std::shared_ptr<platform::InputSimulator> input,
                                            std::shared_ptr<platform::Clipboard> clipboard, core::Env& env);

/// A context without a display: no foreground window, no input, a clipboard that refuses puts,
/// no trace.
Context headless_context();

}  // namespace quillorin::insertion
