// The privacy and settings dialog's state and behaviour, without the DOM: the privacy fields
// saved at once over a fresh load (a change made while a save runs gets one follow-up save), the
// route check, and the privacy document view.

import { signal } from "../lib/reactive.js";
import { COMPLIANCE_PROFILES, UNREADABLE_PROFILE, loadAppConfig, readAppConfig, saveSettings } from "../lib/config_fields.js";
import { failureText, serialSaver } from "../lib/settings_save.js";

export const PROFILE_NAMES = Object.freeze({
  us_standard: "US Standard",
  us_compliance: "US Compliance",
  eu_residency: "EU Residency",
  customer_endpoint: "Customer Endpoint",
  local_runtime: "Local Runtime",
  custom: "Custom (Legacy)",
});
export { COMPLIANCE_PROFILES, UNREADABLE_PROFILE };

/**
 * deps: invoke, emit, writeClipboard(text) -> Promise, openUrl(url) -> Promise
 */
export function createPrivacyDialog(deps) {
  const { invoke, emit } = deps;
  const s = {
    privacy: signal(false),
    share: signal(true),
    profile: signal("us_standard"),
    history: signal("keep_local"),
    customEndpoint: signal(""),
    customerUrl: signal(""),
    customerToken: signal(""),
    localRuntime: signal(true),
    fallback: signal("per_run_prompt"),
    loading: signal(true),
    saving: signal(false),
    message: signal(""),
    good: signal(false),
    saveError: signal(""),
    failedControl: signal(""),
    docView: signal(false),
    docText: signal(""),
    docPath: signal(""),
    docError: signal(""),
  };
  let loaded = false;
  let lastControl = "";

  async function open() {
    const v = readAppConfig(await loadAppConfig(invoke));
    s.privacy.set(v.privacy_mode);
    s.share.set(v.share_usage_data);
    s.profile.set(v.privacy_compliance_profile);
    s.history.set(v.privacy_history_mode);
    s.customEndpoint.set(v.privacy_custom_deepgram_endpoint);
    s.customerUrl.set(v.privacy_customer_endpoint_url);
    s.customerToken.set(v.privacy_customer_endpoint_auth);
    s.localRuntime.set(v.privacy_local_runtime_enabled);
    s.fallback.set(v.privacy_fallback_mode);
    loaded = true;
    s.loading.set(false);
  }

  function fields() {
    return {
      privacy_mode: s.privacy.peek(),
      share_usage_data: s.share.peek(),
      privacy_compliance_profile: s.profile.peek(),
      privacy_history_mode: s.history.peek(),
      privacy_custom_deepgram_endpoint: s.customEndpoint.peek().trim(),
      privacy_customer_endpoint_url: s.customerUrl.peek().trim(),
      privacy_customer_endpoint_auth: s.customerToken.peek().trim(),
      privacy_local_runtime_enabled: s.localRuntime.peek(),
      privacy_fallback_mode: s.fallback.peek(),
    };
  }

  async function writeOnce() {
    s.saving.set(true);
    const control = lastControl;
    try {
      await saveSettings(invoke, emit, "settings", fields());
      s.saveError.set("");
      s.failedControl.set("");
    } catch (err) {
      // Shown until a save succeeds: a failed privacy-on must not look done.
      s.saveError.set(`Could not save: ${failureText(err)}`);
      s.failedControl.set(control);
    } finally {
      s.saving.set(false);
    }
  }
  const saveSerial = serialSaver(writeOnce);
  const save = (control) => {
    if (!loaded) return Promise.resolve();
    lastControl = control;
    return saveSerial();
  };

  const change = (name, sig) => (value) => {
    sig.set(value);
    return save(name);
  };

  async function validate() {
    s.message.set("Validating…");
    s.good.set(false);
    try {
      const r = await invoke("validate_private_route");
      const ok = r?.ok === true;
      s.good.set(ok);
      const details = typeof r?.details === "string" ? r.details : "";
      s.message.set(details || (ok ? "Private route is healthy." : "Private route validation failed."));
    } catch (err) {
      s.good.set(false);
      s.message.set(`Validation failed: ${failureText(err)}`);
    }
  }

  async function showDocument() {
    s.docText.set("");
    s.docPath.set("");
    s.docError.set("");
    try {
      const doc = await invoke("read_privacy_security_doc");
      s.docText.set(typeof doc?.content === "string" ? doc.content : "");
      s.docPath.set(typeof doc?.path === "string" ? doc.path : "");
    } catch (err) {
      s.docError.set(failureText(err));
    }
    s.docView.set(true);
  }

  async function copyPath() {
    const path = s.docPath.peek();
    if (!path) return;
    try {
      await deps.writeClipboard(path);
      s.message.set("Privacy doc path copied.");
      s.good.set(true);
    } catch {
      s.message.set("Could not copy path.");
      s.good.set(false);
    }
  }

  return {
    state: s,
    open,
    save,
    setPrivacy: change("privacy", s.privacy),
    setShare: change("share", s.share),
    setProfile(value) {
      s.message.set("");
      return change("profile", s.profile)(value);
    },
    setKeepHistory: (keep) => change("history", s.history)(keep ? "keep_local" : "disable_local"),
    setLocalRuntime: change("localRuntime", s.localRuntime),
    /** Typing in an endpoint field: kept, saved when the field loses the focus. */
    type: (name, value) => s[name].set(value),
    blur: (name) => save(name),
    validate,
    showDocument,
    back: () => s.docView.set(false),
    copyPath,
    /** A link inside the document or the dialog: the default browser, never this window. */
    openLink: (url) => Promise.resolve().then(() => deps.openUrl(url)).catch(() => {}),
  };
}
