// The bar's update panel: versions, release notes, progress, status and error notes, and the
// actions. It renders updatePanelLook (updater.js) and forwards the buttons.

import { html, nothing } from "../lib/html.js";
import { updatePanelLook } from "./updater.js";

/**
 * The panel's template factory. The progress fill's width goes through the CSSOM (the pages'
 * policy blocks style attributes), so the fill is one element kept across renders.
 *   handlers {onClose, onCheck, onInstall}
 */
export function createUpdatePanel(doc, handlers) {
  const fill = doc.createElement("div");
  fill.className = "update-progress-fill";
  return (st, appVersion) => {
    const l = updatePanelLook(st, appVersion);
    fill.style.width = `${l.progress}%`;
    const stop = (fn) => (ev) => {
      ev.stopPropagation();
      fn();
    };
    return html`<div class="sub-panel update-panel" @pointerdown=${(ev) => ev.stopPropagation()}>
      <div class="sub-panel-header">
        <span class="sub-panel-title">Updater</span>
        <button type="button" class="sub-panel-close" title="Close" aria-label="Close" @click=${stop(handlers.onClose)}>✕</button>
      </div>
      <div class="update-versions">
        <div class="update-version">${l.current}</div>
        <div class="update-version">${l.target}</div>
      </div>
      ${l.notes ? html`<div class="update-notes">${l.notes}</div>` : nothing}
      <div class="update-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${String(l.progress)}>
        ${fill}
      </div>
      <div class="update-note">${l.statusParts
        ? html`${l.statusParts[0]}<span class="update-note-version">${l.statusParts[1]}</span>${l.statusParts[2]}`
        : l.status}</div>
      ${l.error ? html`<div class="update-note update-note-error">${l.error}</div>` : nothing}
      <div class="update-actions">
        ${l.installShown
          ? html`<button type="button" class="update-install" ?disabled=${l.installDisabled} @click=${stop(handlers.onInstall)}>Install update</button>`
          : nothing}
        <button type="button" class="update-check" ?disabled=${l.checkDisabled} @click=${stop(handlers.onCheck)}>${l.checkLabel}</button>
        <button type="button" class="update-close" ?disabled=${l.closeDisabled} @click=${stop(handlers.onClose)}>Close</button>
      </div>
    </div>`;
  };
}
