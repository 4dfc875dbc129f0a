// The page entry: every window loads it and shows either the floating bar or one dialog.

import { readWindowContext, isDialogKind } from "./lib/page_select.js";
import { routeDialog, routeFloatingBar } from "./router.js";

const importModule = (path) => import(path);

// The backend's start-up test hooks dispatch their events into the page once, a moment after it
// has loaded; on a slow machine that can be before the bar's own module listens. So can its word
// to a bar loaded again after its process ended. Until the bar takes them, they wait here.
const EARLY_EVENTS = [
  "quillorin-qa-dialog",
  "quillorin-qa-settings-dialog",
  "quillorin-qa-update-panel",
  "quillorin-page-restarted",
];
const early = [];
const keep = (e) => early.push(e);
for (const name of EARLY_EVENTS) window.addEventListener(name, keep);
/** The test-hook events of `name` dispatched so far, once; later ones reach listeners as usual. */
window.takeEarlyEvents = (name) => {
  window.removeEventListener(name, keep);
  const taken = early.filter((e) => e.type === name);
  early.splice(0, early.length, ...early.filter((e) => e.type !== name));
  return taken;
};

/** Reads the window context once and shows its view inside `target`. */
export async function start(target) {
  const { kind, mode } = readWindowContext(window.__QUILLORIN_DIALOG__, window.location.search);
  if (isDialogKind(kind)) {
    await routeDialog(target, kind, mode, importModule);
  } else {
    await routeFloatingBar(target, importModule);
  }
}
