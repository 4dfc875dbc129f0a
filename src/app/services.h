#pragma once
// The platform services a program hands to the modules. Each program builds one set in one
// place: src/app/main.cpp the real application's, the qcmd session its own (real where no display
// is needed, fakes for the rest), each test what it needs. A module receives only the services it
// uses, through its attach_commands() or its own functions; none picks an implementation.

#include <functional>
#include <memory>
#include <string_view>

namespace quillorin::platform {
class Protector;
class Autostart;
class Desktop;
class AudioHost;
class HttpClient;
class WsClient;
class InputHooks;
class InputSimulator;
class Clipboard;
}  // namespace quillorin::platform

namespace quillorin::hotkey {
class HotkeyRuntime;
}  // namespace quillorin::hotkey

namespace quillorin::insertion {
struct Context;
}  // namespace quillorin::insertion

namespace quillorin::app {

/// Shared by the modules that use them for as long as the program runs; threads: as each
/// interface says. An audio host, HTTP client or WebSocket client left empty is replaced by its
/// null form (src/platform) where a module attaches, so nothing dereferences an absent service.
struct Services {
  /// Where the modules' warn lines go (source, message): the activity log in the application,
  /// standard error when empty.
  std::function<void(std::string_view source, std::string_view message)> warn;
  /// Where their info lines go (source, message): the activity log in the application; none
  /// when empty.
  std::function<void(std::string_view source, std::string_view message)> info;
  /// Seals and opens the stored credentials.
  std::shared_ptr<platform::Protector> protector;
  /// The start-at-login entry.
  std::shared_ptr<platform::Autostart> autostart;
  /// Monitors, windows and the bar's window functions.
  std::shared_ptr<platform::Desktop> desktop;
  /// Audio capture.
  std::shared_ptr<platform::AudioHost> audio;
  /// HTTP requests of the speech and language-model services.
  std::shared_ptr<platform::HttpClient> http;
  /// The live transcription's WebSocket.
  std::shared_ptr<platform::WsClient> ws;
  /// Global keyboard and mouse events.
  std::shared_ptr<platform::InputHooks> input_hooks;
  /// Synthetic keyboard input.
  std::shared_ptr<platform::InputSimulator> input;
  /// The system clipboard.
  std::shared_ptr<platform::Clipboard> clipboard;
  /// The hotkey bindings, capture mode and listener threads: one for the program.
  std::shared_ptr<hotkey::HotkeyRuntime> hotkeys;
  /// What the text insertion works with (the desktop, input, clipboard and environment above);
  /// the hook thread's target capture uses the same. Without it the insertion commands run
  /// headless.
  std::shared_ptr<const insertion::Context> insertion;
};

}  // namespace quillorin::app
