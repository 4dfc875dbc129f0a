// The help dialog's logic: the version, the two start-up options saved and announced, and the
// doors to the feedback, logs and updates dialogs, which take this dialog's place. No DOM.

import { readAppConfig, saveSettings } from "../lib/config_fields.js";
import { DIALOG_NAV_EVENT } from "../lib/events.js";
import { signal } from "../lib/reactive.js";

/** The product's website, opened in the default browser. */
export const WEBSITE_URL = "https://quillorin.app";

/**
 * deps: {invoke, emit, getVersion, openUrl}; `label` is this window's label; `theme()` loads the
 * stored configuration, themes the page and answers the configuration.
 */
export function createHelpLogic(deps, label, theme) {
  const { invoke, emit } = deps;
  const version = signal("");
  const checkUpdates = signal(true);
  const startAtLogin = signal(false);

  // A failed save shows nothing: the check box keeps the user's choice.
  async function saveOption(field, value) {
    try {
      await saveSettings(invoke, emit, "help", { [field]: value });
    } catch {
      // nothing to show
    }
  }

  return {
    version,
    checkUpdates,
    startAtLogin,
    async start() {
      try {
        const config = readAppConfig(await theme());
        checkUpdates.set(config.check_updates_on_startup);
        startAtLogin.set(config.start_with_windows);
      } catch {
        // the check boxes keep their initial states
      }
      try {
        version.set(String((await deps.getVersion()) ?? ""));
      } catch {
        version.set("");
      }
    },
    setCheckUpdates(on) {
      checkUpdates.set(on);
      return saveOption("check_updates_on_startup", on);
    },
    /** The autostart entry first; its failure does not stop the stored choice. */
    async setStartAtLogin(on) {
      startAtLogin.set(on);
      try {
        await invoke("set_start_with_windows", { enabled: on });
      } catch {
        // the stored choice is saved anyway
      }
      await saveOption("start_with_windows", on);
    },
    /** Asks the bar to replace this dialog with `kind` ("feedback", "logs" or "updates"). */
    async open(kind) {
      try {
        await emit(DIALOG_NAV_EVENT, { kind, replaceCurrent: true, sourceLabel: label });
      } catch {
        // the bar is gone; nothing to open
      }
    },
    async openWebsite() {
      try {
        await deps.openUrl(WEBSITE_URL);
      } catch {
        // no browser: nothing to show
      }
    },
  };
}
