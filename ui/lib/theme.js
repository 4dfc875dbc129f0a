// Theme helpers shared by the bar and the dialogs.

export const DEFAULT_TOGGLE_COLOR = "#ff453a";

/** "#" and six hexadecimal digits, after trimming. */
export function isHexColor(value) {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/u.test(value.trim());
}

/** A valid colour trimmed and lower-cased, else "". */
export function normalizeHexColor(value) {
  return isHexColor(value) ? value.trim().toLowerCase() : "";
}

/**
 * The record-button colour: a valid explicit colour, else the system accent colour (asked
 * through `accentColor()`, whose failure counts as none), else the default red.
 */
export async function resolveToggleColor(explicit, accentColor) {
  const own = normalizeHexColor(explicit);
  if (own) return own;
  try {
    const accent = normalizeHexColor(await accentColor());
    if (accent) return accent;
  } catch {
    // no accent colour
  }
  return DEFAULT_TOGGLE_COLOR;
}

/** Opacity in 0.35..1 from theme_opacity (missing, zero or not a number: 97). */
export function themeOpacity(value) {
  const n = Number(value);
  const v = value === null || value === undefined || value === "" || !Number.isFinite(n) || n === 0 ? 97 : n;
  return Math.min(100, Math.max(35, v)) / 100;
}

function channels(hex) {
  const h = String(hex).trim().replace(/^#/u, "");
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

/** "#rrggbb" as rgba(r,g,b,a) with a written with two decimals. */
export function rgba(hex, alpha) {
  const [r, g, b] = channels(hex);
  return `rgba(${r},${g},${b},${alpha.toFixed(2)})`;
}

/** Each channel times 0.4, as "#rrggbb". */
export function darkened(hex) {
  return `#${channels(hex)
    .map((c) => Math.round(c * 0.4).toString(16).padStart(2, "0"))
    .join("")}`;
}

/** The six theme variables for a configuration and its resolved record-button colour. */
export function themeVariables(config, toggleColor) {
  const a = themeOpacity(config.theme_opacity);
  return {
    "--theme-bg": rgba(config.theme_color, a),
    "--theme-bg-dark": rgba(darkened(config.theme_color), a),
    "--theme-border": rgba(config.border_color, 0.8),
    "--theme-font": String(config.font_color),
    "--viz-color": String(config.viz_color),
    "--toggle-color": String(toggleColor),
  };
}

/** Writes the six theme variables on a page's root element. */
export function applyThemeVariables(root, config, toggleColor) {
  for (const [name, value] of Object.entries(themeVariables(config, toggleColor))) root.style.setProperty(name, value);
}

/** Applies a settings-dialog-saved payload of kind "theme". */
export function applySavedTheme(root, p) {
  if (!p || ![p.theme_color, p.border_color, p.font_color, p.viz_color].every((v) => typeof v === "string")) return;
  const opacity = typeof p.theme_opacity === "number" && Number.isFinite(p.theme_opacity) ? p.theme_opacity : 97;
  applyThemeVariables(root, { ...p, theme_opacity: opacity }, p.resolved_toggle_color ?? DEFAULT_TOGGLE_COLOR);
}
