// The updates dialog's logic: one check when it opens (and on "Check again"), the result, and
// the installation on its own button, then the relaunch. It writes no log lines and sends no
// usage events. No DOM.

import { signal } from "../lib/reactive.js";

export const CHECK_LIMIT_MS = 15_000;

/**
 * deps: {checkForUpdate(options), relaunch(), getVersion()}; `theme()` loads the stored
 * configuration and themes the page (its failure only leaves the defaults).
 */
export function createUpdatesLogic(deps, theme = async () => {}) {
  const currentVersion = signal("");
  const latestVersion = signal("");
  const status = signal("Checking for updates…");
  const error = signal("");
  const busy = signal(true);
  const progress = signal(0);
  const downloaded = signal(0);
  const total = signal(0);
  const pending = signal(null);

  const resetProgress = () => {
    progress.set(0);
    downloaded.set(0);
    total.set(0);
  };
  const dropPending = async () => {
    const h = pending.peek();
    pending.set(null);
    try {
      await h?.close();
    } catch {
      // a released handle needs nothing more
    }
  };

  async function check() {
    busy.set(true);
    error.set("");
    resetProgress();
    status.set("Checking for updates…");
    await dropPending();
    try {
      const found = await deps.checkForUpdate({ timeout: CHECK_LIMIT_MS });
      if (!found) {
        latestVersion.set(currentVersion.peek());
        status.set("You're up to date.");
      } else {
        pending.set(found);
        latestVersion.set(String(found.version ?? ""));
        status.set(`Update ${found.version} is ready to install.`);
      }
    } catch {
      error.set("Update check failed. Check your connection and try again.");
      status.set("Could not check for updates.");
    } finally {
      busy.set(false);
    }
  }

  function onProgress(ev) {
    if (ev.event === "Started") {
      total.set(Number(ev.data?.contentLength) || 0);
      status.set("Downloading update…");
    } else if (ev.event === "Progress") {
      const got = downloaded.peek() + (Number(ev.data?.chunkLength) || 0);
      downloaded.set(got);
      const t = total.peek();
      progress.set(t > 0 ? Math.max(1, Math.min(95, Math.round((got / t) * 100))) : Math.min(95, progress.peek() + 2));
    } else if (ev.event === "Finished") {
      status.set("Installing update…");
    }
  }

  async function install() {
    const h = pending.peek();
    if (!h || busy.peek()) return;
    busy.set(true);
    error.set("");
    resetProgress();
    status.set("Downloading update…");
    try {
      await h.downloadAndInstall(onProgress);
    } catch {
      // The handle stays: "Install update" may be pressed again.
      error.set("Update installation failed. Try checking again.");
      status.set("Could not install update.");
      busy.set(false);
      return;
    }
    pending.set(null);
    status.set("Restarting Quillorin…");
    try {
      await deps.relaunch();
    } catch {
      // the installed build starts with the next launch
    }
  }

  return {
    currentVersion,
    latestVersion,
    status,
    error,
    busy,
    progress,
    downloaded,
    total,
    pending,
    async open() {
      try {
        await theme();
      } catch {
        // the style sheet's defaults stay
      }
      try {
        currentVersion.set(String((await deps.getVersion()) ?? ""));
      } catch {
        currentVersion.set("");
      }
      await check();
    },
    check,
    install,
    /** The dialog closes: a pending handle is released. */
    close: dropPending,
  };
}
