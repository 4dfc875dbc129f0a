/*
 * Positions the dialog windows next to the bar and reports where they went. Both layout paths
 * measure the bar, gather the rectangles of windows that must stay clear, compute a place, emit
 * the docked event and only then move the window. The reflow carries a growing list of occupied
 * rectangles from the settings through each attached tool, so the order of the labels decides who
 * chooses first. Hiding and closing treat a missing window as success.
 */
#include "dialog/dialog_layout.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/json_record.h"
#include "dialog/dialog_windows.h"
#include "dialog/labels.h"
#include "dialog/placement.h"

namespace quillorin::dialog {
namespace {

// Sizes arrive unsigned while placement works with signed numbers. Clamping turns 3000000000 into
// 2147483647, where a plain cast would give a negative width.
std::int32_t to_i32(std::uint32_t v) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// The bar's rectangle and scale travel with the new place, so the page can relate the two without
// measuring the bar itself.
DialogDockPayload payload_for(std::string_view label, PixelPoint at, std::string_view edge, const BarGeometry& bar) {
  DialogDockPayload p;
  p.label = std::string(label);
  p.x = at.x;
  p.y = at.y;
  p.scale = bar.scale;
  p.edge = std::string(edge);
  p.bar_x = bar.bar_x;
  p.bar_y = bar.bar_y;
  p.bar_width = bar.bar_width;
  p.bar_height = bar.bar_height;
  return p;
}

}  // namespace

core::Json DialogDockPayload::to_json() const {
  using P = DialogDockPayload;
  // scale is a double: written 1.0, never 1.
  return core::record_json(*this, core::field("label", &P::label), core::field("x", &P::x), core::field("y", &P::y),
                           core::field("scale", &P::scale), core::field("edge", &P::edge),
                           core::field("barX", &P::bar_x), core::field("barY", &P::bar_y),
                           core::field("barW", &P::bar_width), core::field("barH", &P::bar_height));
}

core::Json DialogLayoutState::to_json() const {
  using S = DialogLayoutState;
  return core::record_json(
      *this, core::field("barMonitorX", &S::bar_monitor_x), core::field("barMonitorY", &S::bar_monitor_y),
      core::field("previousSettingsX", &S::previous_settings_x),
      core::field("previousSettingsY", &S::previous_settings_y), core::field("settingsX", &S::settings_x),
      core::field("settingsY", &S::settings_y), core::field("attachedToolCount", &S::attached_tool_count));
}

core::Result<void> emit_dialog_docked(framework::App& app, const DialogDockPayload& payload) {
  return app.emit(kDialogDockedEvent, payload.to_json());
}

core::Result<void> dock_tool_dialog_to_bar(framework::App& app, std::string_view label) {
  // Checked before anything is measured, so the settings label or an unknown one fails without
  // touching a window.
  if (!is_tool_dialog_label(label)) return core::err("Invalid tool dialog label");
  Q_TRY_ASSIGN(bar, floating_bar_geometry(app));
  auto window = app.get_window(label);
  if (!window) return core::err("Tool dialog is not available");
  Q_TRY_ASSIGN(size, window->outer_size());
  // The window keeps its size, even when it is taller than the monitor. The other dialogs on
  // screen stay where they are (detached tools are never moved), so it goes beside them.
  std::vector<std::string_view> others = tool_dialog_labels();
  // The settings window is an obstacle here too. The docked window is left out through the last
  // argument of shown_dialog_rects, otherwise its present place would block itself.
  others.push_back(kSettingsDialogLabel);
  const DialogPlacement placement =
      place_beside_bar_clear(bar, to_i32(size.width), to_i32(size.height), shown_dialog_rects(app, others, label));
  const DialogDockPayload payload = payload_for(label, {placement.x, placement.y}, edge_text(placement.edge), bar);
  // Looked up again because the window may have closed during the measuring; the page is then not
  // told of a dock that cannot happen.
  window = app.get_window(label);
  if (!window) return core::err("Tool dialog is not available");
  // The page is told first, so that it takes the move that follows as the dock and not as a drag.
  Q_TRY_VOID(emit_dialog_docked(app, payload));
  Q_TRY_VOID(window->set_position({placement.x, placement.y}));
  return core::ok();
}

core::Result<DialogLayoutState> show_settings_and_reflow_tools(framework::App& app,
                                                               const std::vector<std::string>& tool_labels,
                                                               const std::vector<std::string>& detached_labels) {
  auto settings = app.get_window(kSettingsDialogLabel);
  if (!settings) return core::err("Settings window is not available");
  // Read before the move below, since the reply reports where the settings window was.
  Q_TRY_ASSIGN(previous, settings->outer_position());
  Q_TRY_ASSIGN(settings_size, settings->outer_size());
  Q_TRY_ASSIGN(bar, floating_bar_geometry(app));

  const std::set<std::string, std::less<>> detached(detached_labels.begin(), detached_labels.end());
  // The detached tools stay where the user left them: the settings and the attached tools go
  // clear of them.
  std::vector<std::string_view> detached_tools;
  // Only labels that are also in tool_labels count as detached obstacles; a detached label missing
  // there is ignored.
  for (const std::string& label : tool_labels) {
    if (is_tool_dialog_label(label) && detached.count(label) != 0) detached_tools.push_back(label);
  }
  std::vector<PixelRect> placed = shown_dialog_rects(app, detached_tools);

  const std::int32_t sw = to_i32(settings_size.width);
  const std::int32_t sh = to_i32(settings_size.height);
  // At this point the list holds only detached tools. Attached ones are left out because they are
  // about to be moved and must not push the settings aside.
  const DialogPlacement sp = place_beside_bar_clear(bar, sw, sh, placed);
  // Told first, so that its shell takes the move as its new dock point and not as a drag.
  Q_TRY_VOID(emit_dialog_docked(app, payload_for(kSettingsDialogLabel, {sp.x, sp.y}, "free", bar)));
  Q_TRY_VOID(settings->set_position({sp.x, sp.y}));

  const PixelRect settings_rect{sp.x, sp.y, sw, sh};
  // From here on the settings window is an obstacle for the tools as well.
  placed.push_back(settings_rect);
  const MonitorBounds bounds = monitor_bounds(bar);
  const std::int32_t gap = placement_gap(bar.scale);
  std::int32_t count = 0;

  for (const std::string& label : tool_labels) {
    // Unknown labels and closed tools are skipped without an error, so a stale list from the page
    // does not stop the layout.
    if (!is_tool_dialog_label(label) || detached.count(label) != 0) continue;
    auto tool = app.get_window(label);
    if (!tool) continue;
    Q_TRY_ASSIGN(size, tool->outer_size());
    const std::int32_t w = to_i32(size.width);
    const std::int32_t h = to_i32(size.height);
    // Tools are arranged around the new settings rectangle, not against the bar, which is why
    // their edge is reported as "free".
    const PixelPoint at = place_attached_tool(settings_rect, w, h, bounds, gap, placed);
    Q_TRY_VOID(emit_dialog_docked(app, payload_for(label, at, "free", bar)));
    Q_TRY_VOID(tool->set_position({at.x, at.y}));
    // Each placed tool becomes an obstacle for the next: with one detached tool on screen, the
    // first attached tool avoids two rectangles and the second avoids three.
    placed.push_back({at.x, at.y, w, h});
    ++count;
  }

  // Shown last, so a hidden settings window appears in its final place. A failure earlier on
  // returns without showing it.
  Q_TRY_VOID(settings->show());
  DialogLayoutState state;
  state.bar_monitor_x = bar.monitor_x;
  state.bar_monitor_y = bar.monitor_y;
  state.previous_settings_x = previous.x;
  state.previous_settings_y = previous.y;
  state.settings_x = sp.x;
  state.settings_y = sp.y;
  // Counts the tools actually moved, which can be fewer than the labels passed in.
  state.attached_tool_count = count;
  return state;
}

core::Result<void> hide_settings_dialog_instance(framework::App& app) {
  auto settings = app.get_window(kSettingsDialogLabel);
  if (!settings) return core::ok();
  return settings->hide();
}

core::Result<void> close_settings_dialog_instance(framework::App& app, std::string_view label) {
  if (!is_dialog_label(label)) return core::err("Invalid dialog label");
  auto window = app.get_window(label);
  if (!window) return core::ok();
  return window->close();
}

void close_all_settings_dialogs(framework::App& app) {
  // Each window is looked up and closed on its own, so one that is missing or fails does not keep
  // the others open.
  if (auto w = app.get_window(kSettingsDialogLabel)) (void)w->close();
  for (std::string_view label : kToolDialogLabels) {
    if (auto w = app.get_window(label)) (void)w->close();
  }
}

}  // namespace quillorin::dialog
