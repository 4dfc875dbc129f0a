// One save at a time for a dialog whose changes each save the whole of its fields: a change
// made while a save runs marks the dialog dirty, and one more save follows with what the screen
// shows then, so the screen never shows a value that is not stored.

/** Answers save(): runs `write()` now, or once more after the running one when asked meanwhile. */
export function serialSaver(write) {
  let running = null;
  let again = false;
  async function loop() {
    do {
      again = false;
      await write();
    } while (again);
  }
  return function save() {
    if (running) {
      again = true;
      return running;
    }
    running = loop().finally(() => {
      running = null;
    });
    return running;
  };
}

/** The text of a failure, as a page shows it. */
export function failureText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}
