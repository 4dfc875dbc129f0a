// The page entry: every window loads it and shows either the floating bar or one dialog.

import { readWindowContext, isDialogKind } from "./lib/page_select.js";
import { routeDialog, routeFloatingBar } from "./router.js";

const importModule = (path) => import(path);

/** Reads the window context once and shows its view inside `target`. */
export async function start(target) {
  const { kind, mode } = readWindowContext(window.__QUILLORIN_DIALOG__, window.location.search);
  if (isDialogKind(kind)) {
    await routeDialog(target, kind, mode, importModule);
  } else {
    await routeFloatingBar(target, importModule);
  }
}
