/*
 * Creates dialog windows beside the bar, or brings an open one forward, and supplies the
 * measurements that docking also uses. Opening takes the bar's geometry, scales the requested
 * size, finds a place clear of the visible tools and converts the result to logical units for the
 * window configuration. The new page learns its label, mode and dock place from an initialisation
 * script rather than from the docked event. Measuring the bar must succeed before a window is
 * created.
 */
#include "dialog/dialog_windows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>

#include "core/app_identity.h"
#include "core/js_literal.h"
#include "dialog/labels.h"

namespace quillorin::dialog {
core::Result<BarGeometry> floating_bar_geometry(framework::App& app) {
  auto bar = app.get_window(kFloatingBarLabel);
  if (!bar) return core::err("Main window not found");
  Q_TRY_ASSIGN(position, bar->outer_position());
  Q_TRY_ASSIGN(size, bar->outer_size());
  Q_TRY_ASSIGN(monitor, bar->current_monitor());
  // The query can succeed and still name no monitor; without its bounds no place can be computed.
  if (!monitor) return core::err("Monitor not found");
  Q_TRY_ASSIGN(scale, bar->scale_factor());
  BarGeometry g;
  g.bar_x = position.x;
  g.bar_y = position.y;
  g.bar_width = size.width;
  g.bar_height = size.height;
  g.monitor_x = monitor->position.x;
  g.monitor_y = monitor->position.y;
  g.monitor_width = monitor->size.width;
  g.monitor_height = monitor->size.height;
  g.scale = scale;
  return g;
}

// Collects obstacles on a best-effort basis: a window that is missing, hidden or cannot be
// measured is left out, so it does not make the placement fail.
std::vector<PixelRect> shown_dialog_rects(framework::App& app, const std::vector<std::string_view>& labels,
                                          std::string_view except) {
  std::vector<PixelRect> out;
  for (std::string_view label : labels) {
    if (label == except) continue;
    auto window = app.get_window(label);
    if (!window) continue;
    auto shown = window->is_visible();
    auto at = window->outer_position();
    auto size = window->outer_size();
    if (!shown.ok() || !*shown || !at.ok() || !size.ok()) continue;
    // Clamped because the rectangle is signed: a larger unsigned size would otherwise turn
    // negative.
    out.push_back({at->x, at->y, static_cast<std::int32_t>(std::min<std::uint32_t>(size->width, INT32_MAX)),
                   static_cast<std::int32_t>(std::min<std::uint32_t>(size->height, INT32_MAX))});
  }
  return out;
}

std::vector<std::string_view> tool_dialog_labels() {
  return {std::begin(kToolDialogLabels), std::end(kToolDialogLabels)};
}

// Writes a double as a script literal: 1.5 gives "1.5" and 1.0 gives "1". NaN and the infinities
// are handled first because to_chars spells them "nan" and "inf", which are not JavaScript's
// names.
std::string script_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 32 bytes hold every shortest double form
  return std::string(buf, end);
}

// Builds the assignments the page reads at start. Text goes through the quoting helper, so a quote
// in a label or mode cannot end the literal early, and an absent mode becomes a bare null.
std::string dialog_init_script(std::string_view label, std::string_view kind, const std::optional<std::string>& mode,
                               const DialogPlacement& placement, const BarGeometry& bar) {
  const std::string_view edge = edge_text(placement.edge);
  std::string s = "window.__QUILLORIN_DIALOG__ = { label: ";
  core::append_js_quoted_literal(s, label);
  s += ", kind: ";
  core::append_js_quoted_literal(s, kind);
  s += ", mode: ";
  if (mode) {
    core::append_js_quoted_literal(s, *mode);
  } else {
    s += "null";
  }
  s += ", placement: ";
  core::append_js_quoted_literal(s, edge);
  s += " };";
  // Only tools get the dock object; the script for the settings window ends here.
  if (!is_tool_dialog_label(label)) return s;

  s += " window.__QUILLORIN_DOCK__ = { x: " + std::to_string(placement.x);
  s += ", y: " + std::to_string(placement.y);
  s += ", scale: " + script_number(bar.scale);
  s += ", edge: ";
  core::append_js_quoted_literal(s, edge);
  s += ", barX: " + std::to_string(bar.bar_x);
  s += ", barY: " + std::to_string(bar.bar_y);
  s += ", barW: " + std::to_string(bar.bar_width);
  s += ", barH: " + std::to_string(bar.bar_height);
  s += " };";
  return s;
}

core::Result<void> open_or_focus_dialog(framework::App& app, std::string_view label, std::string_view kind,
                                        const std::optional<std::string>& mode, double width, double height,
                                        std::optional<std::uint8_t> /*tool_slot*/) {
  if (!is_dialog_label(label)) return core::err("Invalid dialog label");

  // For an open dialog the kind, mode and size arguments have no effect, and errors from showing
  // or focusing it are dropped.
  if (auto existing = app.get_window(label)) {
    // An open dialog keeps its place, size and page; it only comes forward.
    (void)existing->show();
    (void)existing->set_focus();
    return core::ok();
  }

  Q_TRY_ASSIGN(bar, floating_bar_geometry(app));
  const auto [w, h] = scaled_dialog_size(bar, width, height);
  // Only visible tools count as obstacles here, whereas docking an existing tool also avoids the
  // settings window.
  const DialogPlacement placement = place_beside_bar_clear(bar, w, h, shown_dialog_rects(app, tool_dialog_labels()));

  framework::WindowConfig config;
  config.label = std::string(label);
  config.url = "index.html";
  config.title = std::string(core::kProductName);
  // Placement works in physical pixels and the configuration in logical ones: at a scale of 1.5, a
  // width of 600 is passed as 400.
  config.width = w / bar.scale;
  config.height = h / bar.scale;
  config.position = framework::LogicalPosition{placement.x / bar.scale, placement.y / bar.scale};
  config.resizable = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.focus = true;
  config.skip_taskbar = true;
  config.shadow = false;
  config.visible = true;
  config.init_scripts.push_back(dialog_init_script(label, kind, mode, placement, bar));

  Q_TRY_ASSIGN(window, app.create_window(config));
  // A focus failure is returned as an error although the window has already been created.
  Q_TRY_VOID(window->set_focus());
  return core::ok();
}

}  // namespace quillorin::dialog
