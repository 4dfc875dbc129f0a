#pragma once
// Docking the tool windows against the bar, putting the settings window back beside the bar with
// its attached tools around it, hiding and closing dialog windows. Any thread: the framework
// carries out each window request on the main thread. No lock is taken and nothing is kept
// between calls; a window closed between two requests of one call shows up as "Tool dialog is
// not available" or as the framework's error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"

namespace quillorin::dialog {

/// The event that tells a tool window its new place.
inline constexpr std::string_view kDialogDockedEvent = "quillorin-dialog-docked";

/// Payload of kDialogDockedEvent.
struct DialogDockPayload {
  std::string label;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;
  /// "above" or "below" when docked to the bar, "free" when placed around the settings window.
  std::string edge;
  std::int32_t bar_x = 0;
  std::int32_t bar_y = 0;
  std::uint32_t bar_width = 0;
  std::uint32_t bar_height = 0;

  /// {label, x, y, scale (always a floating-point number), edge, barX, barY, barW, barH}.
  core::Json to_json() const;
};

/// The reply of show_settings_and_reflow_tools.
struct DialogLayoutState {
  std::int32_t bar_monitor_x = 0;
  std::int32_t bar_monitor_y = 0;
  std::int32_t previous_settings_x = 0;
  std::int32_t previous_settings_y = 0;
  std::int32_t settings_x = 0;
  std::int32_t settings_y = 0;
  std::int32_t attached_tool_count = 0;

  /// {barMonitorX, barMonitorY, previousSettingsX, previousSettingsY, settingsX, settingsY,
  /// attachedToolCount}.
  core::Json to_json() const;
};

/// Emits kDialogDockedEvent with the payload to every listener; the page of the window that the
/// label names takes it, the others ignore it.
core::Result<void> emit_dialog_docked(framework::App& app, const DialogDockPayload& payload);

/// Places the tool window `label` against the bar at its current size, clear of the other dialog
/// windows on screen, tells it its place, then moves it. Fails with "Invalid tool dialog label", the bar's measuring
/// failure, "Tool dialog is not available" or the framework's text.
core::Result<void> dock_tool_dialog_to_bar(framework::App& app, std::string_view label);

/// Moves the settings window beside the bar and places each tool of `tool_labels` that is not in
/// `detached_labels` around it, all clear of the detached tools on screen (telling each window its
/// place first, the settings with edge "free"), then shows the settings window.
/// Stops at the first failure ("Settings window is not available", the bar's measuring failure
/// or the framework's text), leaving what was moved where it was put.
core::Result<DialogLayoutState> show_settings_and_reflow_tools(framework::App& app,
                                                               const std::vector<std::string>& tool_labels,
                                                               const std::vector<std::string>& detached_labels);

/// Hides the settings window when it exists.
core::Result<void> hide_settings_dialog_instance(framework::App& app);

/// Asks the dialog window `label` to close when it exists; "Invalid dialog label" first.
core::Result<void> close_settings_dialog_instance(framework::App& app, std::string_view label);

/// Asks the settings window and the three tool windows, those that exist, to close; errors are
/// discarded.
void close_all_settings_dialogs(framework::App& app);

}  // namespace quillorin::dialog
