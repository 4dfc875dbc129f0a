#pragma once
// The window labels of the floating bar and the four dialog windows.

#include <string_view>

namespace quillorin::dialog {

inline constexpr std::string_view kFloatingBarLabel = "floating-bar";
inline constexpr std::string_view kSettingsDialogLabel = "settings-dialog";
inline constexpr std::string_view kToolDialogLabels[] = {"settings-dialog-tool-1", "settings-dialog-tool-2",
                                                         "settings-dialog-tool-3"};

/// One of the three tool window labels (exact, case-sensitive).
inline bool is_tool_dialog_label(std::string_view label) {
  for (std::string_view tool : kToolDialogLabels) {
    if (label == tool) return true;
  }
  return false;
}

/// The settings window label or a tool window label (exact, case-sensitive).
inline bool is_dialog_label(std::string_view label) {
  return label == kSettingsDialogLabel || is_tool_dialog_label(label);
}

}  // namespace quillorin::dialog
