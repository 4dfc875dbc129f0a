// The dialog router: one view module per dialog kind.
//
// A view module exports `mount(target, props)`: it renders itself into `target` (an element)
// and may return a promise. `props` carries `kind`, and `mode` for the language dialog only.

/**
 * The view module of each dialog kind (compared exactly, case-sensitive). Paths are relative to
 * the page entry, which imports them.
 */
export const DIALOG_ROUTES = Object.freeze(
  Object.assign(Object.create(null), {
    main: "./dialogs/main_settings.js",
    language: "./dialogs/language.js",
    theme: "./dialogs/theme.js",
    hotkeys: "./dialogs/hotkeys.js",
    history: "./dialogs/history.js",
    stats: "./dialogs/stats.js",
    dictionary: "./dialogs/dictionary.js",
    settings: "./dialogs/privacy_settings.js",
    help: "./dialogs/help.js",
    feedback: "./dialogs/feedback.js",
    logs: "./dialogs/logs.js",
    updates: "./dialogs/updates.js",
    keys: "./dialogs/keys.js",
  }),
);

/** The floating bar's view module. */
export const FLOATING_BAR_MODULE = "./bar/floating_bar.js";

/** The module that shows `kind`, or null for a kind the router does not know. */
export function dialogModuleFor(kind) {
  return Object.prototype.hasOwnProperty.call(DIALOG_ROUTES, kind) ? DIALOG_ROUTES[kind] : null;
}

/** The properties a dialog view receives: only the language dialog gets the mode. */
export function dialogProps(kind, mode) {
  return kind === "language" ? { kind, mode } : { kind };
}

/** The line shown for a kind without a dialog. */
export function renderUnknownDialog(target, kind) {
  const line = target.ownerDocument.createElement("div");
  line.className = "unknown";
  line.textContent = `Unknown dialog: ${kind}`;
  target.replaceChildren(line);
}

/** The error page: the failure's status number and its message. */
export function renderErrorPage(target, status, message) {
  const doc = target.ownerDocument;
  const heading = doc.createElement("h1");
  heading.textContent = String(status);
  const text = doc.createElement("p");
  text.textContent = message;
  const page = doc.createElement("div");
  page.className = "error-page";
  page.append(heading, text);
  target.replaceChildren(page);
}

async function mountModule(target, path, props, importModule) {
  let view;
  try {
    view = await importModule(path);
  } catch (error) {
    renderErrorPage(target, 500, `The view could not be loaded: ${error?.message ?? error}`);
    return;
  }
  await view.mount(target, props);
}

/**
 * Shows the dialog of `kind` in `target`, or the unknown-dialog line.
 * `importModule` loads a module by path (the page passes `(p) => import(p)`).
 */
export async function routeDialog(target, kind, mode, importModule) {
  const path = dialogModuleFor(kind);
  if (path === null) {
    renderUnknownDialog(target, kind);
    return;
  }
  await mountModule(target, path, dialogProps(kind, mode), importModule);
}

/** Shows the floating bar in `target`. */
export async function routeFloatingBar(target, importModule) {
  await mountModule(target, FLOATING_BAR_MODULE, {}, importModule);
}
