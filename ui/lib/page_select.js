// Which view a window shows, from its injected dialog context and its address.

function pick(injected, query) {
  if (injected !== undefined && injected !== null) return String(injected);
  return query;
}

/**
 * The dialog kind and mode of this window: each from the injected `__QUILLORIN_DIALOG__` when it
 * has the field (not absent, not null), else from the query parameter ("dialog", "mode"), field
 * by field. Missing everywhere gives null.
 *
 * @param {object|undefined|null} dialogContext the value of window.__QUILLORIN_DIALOG__
 * @param {string} search the address's query ("?dialog=logs&mode=input" or "")
 * @returns {{kind: string|null, mode: string|null}}
 */
export function readWindowContext(dialogContext, search) {
  const params = new URLSearchParams(search ?? "");
  const context = dialogContext !== null && typeof dialogContext === "object" ? dialogContext : {};
  return {
    kind: pick(context.kind, params.get("dialog")),
    mode: pick(context.mode, params.get("mode")),
  };
}

/** Whether the window shows a dialog (a kind that is present and not empty) or the bar. */
export function isDialogKind(kind) {
  return typeof kind === "string" && kind.length > 0;
}
