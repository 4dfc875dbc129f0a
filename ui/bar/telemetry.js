// Anonymous usage events of the bar page: one lifecycle event per page life once the install
// identity is known, the update flow's events and dictation milestones (once per install, UTC
// day and name). An event carries names, versions and outcomes only: never dictated text, a key
// or a file's content. Sending is fire-and-forget; nothing waits for it or reports its failure.

import { errorText } from "./status.js";

const SITE_ID = "quillorin";
const PAGE_NAME = "quillorin-app";
const PAGE_PATH = "/quillorin/app";
const PAGE_TITLE = "Quillorin Desktop App";
const EVENT_SOURCE = "desktop_app";
const BODY_TYPE = "text/plain;charset=UTF-8";
const MILESTONE_PREFIX = "quillorin:dictation-milestone";

const LIFECYCLE_EVENTS = { first_observed: "app_first_observed", updated: "app_update_activated" };

const text = (v) => (typeof v === "string" ? v : "");

/**
 * The bar's telemetry.
 *   endpoint        the collector's event address; empty: nothing is ever sent
 *   invoke, log     bridge and logActivity
 *   sharing()       AppConfig share_usage_data as the bar holds it (anything but false is on)
 *   privacyMode()   the bar's privacy mode
 *   appVersion()    the application version read at start-up (may be async), for an identity
 *                   without current_version
 *   pageUrl()       the bar page's address
 *   beacon          navigator.sendBeacon bound to the navigator, or undefined
 *   fetch           the HTTP request facility, or undefined
 *   storage()       local storage (may throw)
 *   randomUUID(), now()   a version 4 UUID, the time in epoch ms
 *   Blob            the Blob constructor for the beacon's body
 */
export function createTelemetry(deps) {
  const {
    endpoint = "",
    invoke,
    log = () => {},
    sharing = () => true,
    privacyMode = () => false,
    appVersion = () => "",
    pageUrl = () => "",
    beacon,
    fetch,
    storage = () => null,
    randomUUID = () => globalThis.crypto.randomUUID(),
    now = () => Date.now(),
    Blob = globalThis.Blob,
  } = deps;
  const sharingOn = () => sharing() !== false;
  let installId = "";
  let identityRequest = null;

  function record(name, fields) {
    const event = {
      event_name: name,
      site_id: SITE_ID,
      event_id: randomUUID(),
      event_time: new Date(now()).toISOString(),
      page_name: PAGE_NAME,
      page_path: PAGE_PATH,
      page_url: String(pageUrl() ?? ""),
      page_title: PAGE_TITLE,
      event_source: EVENT_SOURCE,
    };
    if (installId) event.install_id = installId;
    return { ...event, ...fields };
  }

  function post(body) {
    try {
      if (typeof beacon === "function" && beacon(endpoint, new Blob([body], { type: BODY_TYPE }))) return;
    } catch {
      // a throwing beacon is a refused one
    }
    try {
      if (typeof fetch !== "function") return;
      Promise.resolve(
        fetch(endpoint, { method: "POST", headers: { "Content-Type": BODY_TYPE }, body, keepalive: true, mode: "cors" }),
      ).catch(() => {});
    } catch {
      // nothing reports a lost event
    }
  }

  /** Sends one event (fields: the event's own, in order); never fails. */
  function sendUsageEvent(name, fields = {}) {
    try {
      if (!sharingOn() || !endpoint) return;
      post(JSON.stringify(record(name, fields)));
    } catch {
      // never fails
    }
  }

  /** Sends a dictation milestone at most once per install id, UTC day and name; never fails. */
  function reportMilestone(name, outcome) {
    try {
      if (!sharingOn() || privacyMode() || !installId) return;
      const day = new Date(now()).toISOString().slice(0, 10);
      const key = [MILESTONE_PREFIX, installId, day, name].join(":");
      try {
        const store = storage();
        if (store.getItem(key) !== null) return;
        store.setItem(key, "1");
      } catch {
        // without local storage every report is sent
      }
      sendUsageEvent(name, outcome === undefined ? {} : { outcome });
    } catch {
      // never fails
    }
  }

  async function requestIdentity() {
    try {
      const identity = (await invoke("get_telemetry_identity")) ?? {};
      if (!sharingOn()) return;
      installId = text(identity.install_id);
      let version = text(identity.current_version);
      if (!version) {
        try {
          version = text(String((await appVersion()) ?? ""));
        } catch {
          version = "";
        }
      }
      const previous = text(identity.previous_version);
      sendUsageEvent(LIFECYCLE_EVENTS[identity.lifecycle] ?? "app_started", {
        app_version: version,
        first_seen_version: text(identity.first_seen_version),
        previous_version: previous || null,
        lifecycle: text(identity.lifecycle),
      });
    } catch (e) {
      log("warn", "telemetry", `telemetry_identity_failed err=${errorText(e)}`);
    }
  }

  /** Learns the install identity (one request at a time) and sends the lifecycle event; never fails. */
  function fetchTelemetryIdentity() {
    if (!sharingOn() || !endpoint || installId) return Promise.resolve();
    if (!identityRequest) {
      identityRequest = requestIdentity().finally(() => {
        identityRequest = null;
      });
    }
    return identityRequest;
  }

  /** Sharing was turned off: the install id is forgotten. */
  function forgetIdentity() {
    installId = "";
  }

  return { sendUsageEvent, reportMilestone, fetchTelemetryIdentity, forgetIdentity };
}
