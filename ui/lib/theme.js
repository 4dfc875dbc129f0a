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
