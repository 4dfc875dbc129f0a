#pragma once
// Opening the settings and tool dialog windows next to the floating bar, and measuring the bar.
// Every function may be called from any thread: the framework carries each window request out
// on the main thread. Nothing is kept between calls; the framework's window table is the record
// of which dialogs exist.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dialog/placement.h"
#include "framework/app.h"

namespace quillorin::dialog {

/// Measures the `floating-bar` window: its outer rectangle, its current monitor's whole
/// rectangle and its scale factor. Fails with "Main window not found", "Monitor not found" or
/// the framework's text.
core::Result<BarGeometry> floating_bar_geometry(framework::App& app);

/// The outer rectangles of the shown windows among the dialog windows `labels`, leaving out
/// `except`; a window whose place cannot be read is left out.
std::vector<PixelRect> shown_dialog_rects(framework::App& app, const std::vector<std::string_view>& labels,
                                          std::string_view except = {});

/// The tool window labels as a list.
std::vector<std::string_view> tool_dialog_labels();

/// A number as a page script reads it: the shortest decimal that reads back to the same value,
/// without a fractional part when it is whole (1, 1.25); NaN and the infinities by their names.
std::string script_number(double value);

/// The initialization script of a new dialog window: `window.__QUILLORIN_DIALOG__` always, and
/// for a tool label also `window.__QUILLORIN_DOCK__` with the window's place and the bar.
std::string dialog_init_script(std::string_view label, std::string_view kind, const std::optional<std::string>& mode,
                               const DialogPlacement& placement, const BarGeometry& bar);

/// Shows and focuses the dialog window `label` when it exists (kind, mode and size are then not
/// used and errors are ignored); otherwise creates it beside the bar, clear of the tool windows
/// on screen, with a size of width × height logical pixels and focuses it. (The settings window,
/// which a new tool hides, is no obstacle to it.) `tool_slot` is accepted and not used: the label names
/// the slot. Fails with "Invalid dialog label", the bar's measuring failure or the framework's
/// text.
core::Result<void> open_or_focus_dialog(framework::App& app, std::string_view label, std::string_view kind,
                                        const std::optional<std::string>& mode, double width, double height,
                                        std::optional<std::uint8_t> tool_slot);

}  // namespace quillorin::dialog
