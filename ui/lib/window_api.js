// The typed API of the app's windows, dialogs and updates: sizes and positions, window handles
// by label, monitors and the pointer, the file and message dialogs, the opener, relaunch and the
// update handle. Each is a framework operation or an event of the bridge (bridge.js), which
// alone talks to the transport; page tests that fake the transport fake these too.

import { currentLabel, isWindowMinimized, listenNow, operation as op, untilMinimizedNews } from "./bridge.js";

const WINDOW_EVENT_PREFIX = "quillorin://window/";

export class LogicalSize {
  constructor(width, height) {
    this.type = "Logical";
    this.width = width;
    this.height = height;
  }
  toPhysical(scale) {
    return new PhysicalSize(this.width * scale, this.height * scale);
  }
}

export class PhysicalSize {
  constructor(width, height) {
    this.type = "Physical";
    this.width = width;
    this.height = height;
  }
  toLogical(scale) {
    return new LogicalSize(this.width / scale, this.height / scale);
  }
}

export class LogicalPosition {
  constructor(x, y) {
    this.type = "Logical";
    this.x = x;
    this.y = y;
  }
  toPhysical(scale) {
    return new PhysicalPosition(this.x * scale, this.y * scale);
  }
}

export class PhysicalPosition {
  constructor(x, y) {
    this.type = "Physical";
    this.x = x;
    this.y = y;
  }
  toLogical(scale) {
    return new LogicalPosition(this.x / scale, this.y / scale);
  }
}

const position = (p) => new PhysicalPosition(p.x, p.y);
const size = (s) => new PhysicalSize(s.width, s.height);
const monitor = (m) =>
  m && {
    name: m.name,
    position: position(m.position),
    size: size(m.size),
    workArea: m.workArea && { position: position(m.workArea.position), size: size(m.workArea.size) },
    scaleFactor: m.scaleFactor,
  };

/** A window of the application, by label. */
export class WindowHandle {
  constructor(label) {
    this.label = label;
  }
  #op(name, args = {}) {
    return op("window", name, { label: this.label, ...args });
  }
  async innerPosition() {
    return position(await this.#op("inner_position"));
  }
  async outerPosition() {
    return position(await this.#op("outer_position"));
  }
  async innerSize() {
    return size(await this.#op("inner_size"));
  }
  async outerSize() {
    return size(await this.#op("outer_size"));
  }
  scaleFactor() {
    return this.#op("scale_factor");
  }
  /** Asked once, then answered from the backend's announcements of every change. */
  isMinimized() {
    return isWindowMinimized(this.label);
  }
  /**
   * Resolves once isMinimized may answer otherwise than now: at once when it would ask the
   * backend, else at the next announcement.
   */
  untilMinimizedNews() {
    return untilMinimizedNews(this.label);
  }
  isVisible() {
    return this.#op("is_visible");
  }
  isFocused() {
    return this.#op("is_focused");
  }
  async currentMonitor() {
    return monitor(await this.#op("current_monitor")) ?? null;
  }
  /** A LogicalSize or a PhysicalSize. */
  setSize(s) {
    return this.#op("set_size", { type: s.type === "Logical" ? "Logical" : "Physical", width: s.width, height: s.height });
  }
  /** A LogicalPosition or a PhysicalPosition. */
  setPosition(p) {
    return this.#op("set_position", { type: p.type === "Logical" ? "Logical" : "Physical", x: p.x, y: p.y });
  }
  show() {
    return this.#op("show");
  }
  close() {
    return this.#op("close");
  }
  setAlwaysOnTop(value) {
    return this.#op("set_always_on_top", { value: !!value });
  }
  startDragging() {
    return this.#op("start_dragging");
  }
  setFocus() {
    return this.#op("set_focus");
  }
  unminimize() {
    return this.#op("unminimize");
  }
  #on(kind, handler, once = false) {
    return Promise.resolve(listenNow(WINDOW_EVENT_PREFIX + kind, handler, { windowLabel: this.label, once }));
  }
  /** payload: PhysicalPosition */
  onMoved(handler) {
    return this.#on("moved", (e) => handler({ ...e, payload: position(e.payload) }));
  }
  /** payload: PhysicalSize */
  onResized(handler) {
    return this.#on("resized", (e) => handler({ ...e, payload: size(e.payload) }));
  }
  /** payload: {scaleFactor, size} */
  onScaleChanged(handler) {
    return this.#on("scale-changed", (e) =>
      handler({ ...e, payload: { scaleFactor: e.payload.scaleFactor, size: e.payload.size && size(e.payload.size) } }),
    );
  }
  /** payload: whether the window has the focus */
  onFocusChanged(handler) {
    return this.#on("focus-changed", handler);
  }
  /** Once, when the window is gone. */
  onDestroyed(handler) {
    return this.#on("destroyed", handler, true);
  }
}

/** The window this page runs in. */
export function getCurrentWindow() {
  return new WindowHandle(currentLabel());
}

/** The labels of every window that exists (one question for several lookups). */
export function windowLabels() {
  return op("window", "get_all_windows");
}

/** The monitor of this window, or null. */
export function currentMonitor() {
  return getCurrentWindow().currentMonitor();
}

export async function availableMonitors() {
  return (await op("window", "available_monitors")).map(monitor);
}

/** The pointer's position in physical pixels. */
export async function cursorPosition() {
  return position(await op("window", "cursor_position"));
}

/** The application's version ("1.4.3"). */
export function getVersion() {
  return op("app", "version");
}

/** options: {multiple, directory, filters: [{name, extensions}], title, defaultPath}. The path (or paths), or null. */
export function openDialog(options = {}) {
  return op("dialog", "open", { options });
}

/** options: {defaultPath, filters, title}. The path, or null. */
export function saveDialog(options = {}) {
  return op("dialog", "save", { options });
}

/** options: {title, kind: "info"|"warning"|"error", buttons: "Ok"|"OkCancel"|"YesNo"|"YesNoCancel"}. The pressed button's name. */
export function message(text, options = {}) {
  return op("dialog", "message", { message: String(text), options });
}

/** True when the user pressed OK. */
export async function askOkCancel(text) {
  return (await message(text, { buttons: "OkCancel" })) === "Ok";
}

/** Opens http, https, mailto and tel addresses with the system's default handler. */
export function openUrl(url) {
  return op("opener", "open_url", { url: String(url) });
}

/** Restarts the application. */
export function relaunch() {
  return op("process", "restart");
}

const UPDATER_PROGRESS_EVENT = "quillorin://updater/progress";

/**
 * Asks the update plugin for a newer version. options: {timeout} in milliseconds. Resolves to
 * null, or an update handle: {currentVersion, version, body, date, rid,
 * downloadAndInstall(onEvent), download(onEvent), install(), close()}. onEvent gets
 * {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}} and
 * {event: "Finished"}.
 */
export async function checkForUpdate(options = {}) {
  const args = {};
  if (options.timeout !== undefined) args.timeout = options.timeout;
  const found = await op("updater", "check", args);
  return found ? updateHandle(found) : null;
}

function updateHandle(found) {
  const rid = found.rid;
  // Progress events come to this window while the operation runs; the listener goes with it.
  const withProgress = async (name, onEvent) => {
    const unlisten =
      typeof onEvent === "function"
        ? listenNow(UPDATER_PROGRESS_EVENT, ({ payload }) => {
            if (payload?.rid !== rid) return;
            onEvent(payload.data === undefined ? { event: payload.event } : { event: payload.event, data: payload.data });
          })
        : null;
    try {
      return await op("updater", name, { rid });
    } finally {
      if (unlisten !== null) unlisten();
    }
  };
  return {
    rid,
    currentVersion: found.currentVersion,
    version: found.version,
    body: found.body ?? null,
    date: found.date ?? null,
    downloadAndInstall: (onEvent) => withProgress("download_and_install", onEvent),
    download: (onEvent) => withProgress("download", onEvent),
    install: () => op("updater", "install", { rid }),
    close: () => op("resources", "close", { rid }),
  };
}
