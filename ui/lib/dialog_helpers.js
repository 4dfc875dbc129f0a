// Helpers every dialog shares: the whole AppConfig in and out, the record-button colour, the
// theme on the page, the announcements to the other windows, and the dock proximity test.
// Each takes what it talks through as an argument (`invoke`, `emit`), so tests pass fakes.

import { SETTINGS_DIALOG_CLOSED_EVENT } from "./events.js";
import {
  announceSettingsSaved,
  loadAppConfig,
  readAppConfig,
  saveAppConfig,
  saveConfigFields,
  saveSettings,
} from "./config_fields.js";
import {
  DEFAULT_TOGGLE_COLOR,
  applySavedTheme,
  applyThemeVariables,
  isHexColor,
  resolveToggleColor as resolveColor,
} from "./theme.js";

export {
  announceSettingsSaved,
  applySavedTheme,
  applyThemeVariables,
  isHexColor,
  loadAppConfig,
  readAppConfig,
  saveAppConfig,
  saveConfigFields,
  saveSettings,
};

export const DOCK_PROXIMITY = 56;
export const DOCK_SLACK = 48;

/**
 * The record-button colour of a configuration: its toggle_color when valid, else the system
 * accent colour, else the default red. Never fails.
 */
export function resolveToggleColor(invoke, config) {
  return resolveColor(config?.toggle_color, () => invoke("get_system_accent_color")).catch(() => DEFAULT_TOGGLE_COLOR);
}

/** settings-dialog-closed {label} to every window. */
export function announceDialogClosed(emit, label) {
  return emit(SETTINGS_DIALOG_CLOSED_EVENT, { label });
}

/**
 * Whether a window at `position` {x, y} of `size` {width, height} is near its dock, all in
 * logical pixels: beside the bar rectangle {x, y, w, h} on `edge` "above"/"below", or within
 * `threshold` of the dock point {x, y} (a tool docked beside the dialogs already at the bar's
 * centre has its dock point off to the side).
 */
export function isNearDock(edge, position, size, dock, bar, threshold = DOCK_PROXIMITY, slack = DOCK_SLACK) {
  if ((edge === "above" || edge === "below") && bar) {
    const gap = edge === "above" ? Math.abs(bar.y - (position.y + size.height)) : Math.abs(position.y - (bar.y + bar.h));
    const offset = Math.abs(position.x + size.width / 2 - (bar.x + bar.w / 2));
    if (gap <= threshold && offset <= bar.w / 2 + slack) return true;
  }
  if (!dock) return false;
  return Math.hypot(position.x - dock.x, position.y - dock.y) <= threshold;
}

/** The opening sequence of every dialog: load, resolve the colour, theme the page. Answers the config. */
export async function openWithTheme(invoke, root) {
  const config = await loadAppConfig(invoke);
  const color = await resolveToggleColor(invoke, config);
  applyThemeVariables(root, readAppConfig(config), color);
  return config;
}
