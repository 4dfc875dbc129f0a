// The keyboard inside a dialog window: the control that gets the focus when the dialog is shown,
// and Tab kept to the dialog's own controls, so that no stop in the cycle lands on the document.

const TABBABLE = [
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "a[href]",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

/** The controls under `root` that Tab visits, in document order (those laid out only). */
export function tabbables(root) {
  if (!root) return [];
  return [...root.querySelectorAll(TABBABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

// A radio group is one Tab stop, whichever of its radios holds the focus.
const sameStop = (a, b) => a === b || (a?.type === "radio" && b?.type === "radio" && a.name === b.name && a.form === b.form);

/**
 * Focuses the first control under `content` unless the focus is already on a control of `card`.
 * Answers true once a control has the focus (nothing to focus yet, say while loading: false).
 */
export function focusFirst(card, content) {
  const doc = card?.ownerDocument;
  const active = doc?.activeElement;
  if (active && active !== doc.body && active !== card && card.contains(active)) return true;
  const first = tabbables(content)[0];
  if (!first) return false;
  first.focus({ preventScroll: false });
  return doc.activeElement === first;
}

/** Tab (`back`: Shift+Tab) from the last (first) control of `card` to its first (last). True when it moved the focus. */
export function wrapTab(card, back) {
  const list = tabbables(card);
  if (!list.length) return false;
  const active = card.ownerDocument.activeElement;
  const inside = active && card.contains(active) && list.some((el) => sameStop(el, active));
  const edge = back ? list[0] : list[list.length - 1];
  if (inside && !sameStop(active, edge)) return false;
  const to = back ? list[list.length - 1] : list[0];
  const target = to.type === "radio" ? (list.find((el) => sameStop(el, to) && el.checked) ?? to) : to;
  target.focus();
  return true;
}
