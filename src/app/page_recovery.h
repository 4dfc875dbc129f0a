#pragma once
// What the application does when the process that runs its pages ends unasked (a crash, the
// out-of-memory killer, whose first pick it is as the largest of the app's processes): the bar
// loads its page again and starts as at start-up, the dialogs close, a recording under way stops,
// a dictation's text that the backend still holds goes to the clipboard and the new bar says so,
// and the activity log says why. A process that keeps ending ends the application with an error,
// so that the next start is a clean one instead of a bar that is dead on screen.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "framework/app.h"
#include "platform/clipboard.h"

namespace quillorin::app {

/// The exit code when the page process ended too often.
inline constexpr int kPageProcessFailureExitCode = 102;
/// That many ends within kPageEndsWindow end the application.
inline constexpr std::size_t kPageEndsAllowed = 3;
inline constexpr std::chrono::seconds kPageEndsWindow{60};

/// The event the reloaded bar's page hears with the text it shows.
inline constexpr std::string_view kPageRestartedEvent = "quillorin-page-restarted";
inline constexpr std::string_view kRestartedTextCopiedText = "Bar restarted. Text copied to clipboard.";
inline constexpr std::string_view kRestartedRecordingStoppedText = "Bar restarted. Recording stopped.";

class PageRecovery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Spawn = std::function<void(std::function<void()>)>;

  /// `spawn` runs the clipboard's puts off the main thread; `clipboard` may be null (no text is
  /// then kept).
  PageRecovery(
      framework::App& app, std::shared_ptr<platform::Clipboard> clipboard, Spawn spawn,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  /// `inner` with the bar's calls in flight kept in view, so that what a dead page left running
  /// can be ended. `inner` is also what the recovery's own calls go through.
  framework::CommandHandler track(framework::CommandHandler inner);

  /// Main thread: each window event (only PageProcessEnded is of interest).
  void on_window_event(const framework::WindowEvent& event);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillorin::app
