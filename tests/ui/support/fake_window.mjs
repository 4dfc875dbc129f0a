// The window answers of the browser tests' fake backends, written once: one window's rectangle
// in physical pixels on one monitor, which set_size and set_position change as the window system
// would. The backends run inside the page, so fakeWindowAnswers refers to nothing outside itself
// and reaches the page through addFakeBackend.

const DIALOG_MONITOR = { name: "m", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

/** "window.OP" -> handler(args) over `rect` ({x, y, width, height}, changed in place) on `monitor`. */
export function fakeWindowAnswers(rect, monitor) {
  return {
    "window.scale_factor": () => monitor.scaleFactor,
    "window.inner_position": () => ({ x: rect.x, y: rect.y }),
    "window.outer_position": () => ({ x: rect.x, y: rect.y }),
    "window.inner_size": () => ({ width: rect.width, height: rect.height }),
    "window.outer_size": () => ({ width: rect.width, height: rect.height }),
    "window.current_monitor": () => monitor,
    "window.available_monitors": () => [monitor],
    "window.is_minimized": () => false,
    "window.set_size": (a) => {
      rect.width = a.width;
      rect.height = a.height;
      return null;
    },
    "window.set_position": (a) => {
      rect.x = a.x;
      rect.y = a.y;
      return null;
    },
    "window.close": () => null,
    "window.start_dragging": () => null,
  };
}

/**
 * Adds `install(args)` as an init script of `page`, with fakeWindowAnswers and `DIALOG_MONITOR`
 * (a dialog's 1920 x 1080 monitor at scale 1) defined for it.
 */
export function addFakeBackend(page, install, args) {
  const content = `const DIALOG_MONITOR = ${JSON.stringify(DIALOG_MONITOR)};\n${fakeWindowAnswers}\n(${install})(${JSON.stringify(args)});`;
  return page.addInitScript({ content });
}
