// The privacy and settings dialog: privacy mode, usage data, the compliance profile and its
// fields, local history, the route check and the privacy document, every change saved at once.
import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { classMap, html, live, nothing, ref } from "../lib/html.js";
import { renderMarkdown } from "../lib/markdown.js";
import { useStyle } from "../lib/dialog_style.js";
import { mountDialog } from "./shell.js";
import { COMPLIANCE_PROFILES, PROFILE_NAMES, UNREADABLE_PROFILE, createPrivacyDialog } from "./privacy_logic.js";

const DEEPGRAM_COMPLIANCE_URL = "https://deepgram.com/data-privacy";

const ROUTE_NOTE = [
  "Privacy Mode sends audio to your selected transcription route and bypasses rewrite. US and EU",
  "Deepgram routes opt out of model-improvement retention while Privacy Mode is on; custom routes",
  "follow your provider's policy. Customer Endpoint and Local Runtime keep audio in infrastructure",
  "you control. If a private route is unavailable, you'll be prompted per run to use cloud routing",
  "once or cancel.",
].join(" ");

// The rendered document goes in as the markup of one element: the markdown renderer escapes
// everything it does not emit itself.
const markdownInto = (text) =>
  ref((el) => {
    if (el && el.dataset.source !== text) {
      el.innerHTML = renderMarkdown(text);
      el.dataset.source = text;
    }
  });

function linkHandler(p) {
  return (ev) => {
    const a = ev.target.closest?.("a[href]");
    if (!a) return;
    ev.preventDefault();
    p.openLink(a.href);
  };
}

function documentView(p) {
  const s = p.state;
  return html`<div class="settings-card privacy-doc">
    <div class="doc-head">
      <button type="button" class="btn" @click=${() => p.back()}>‹ Back</button>
      <button type="button" class="btn copy-path" ?disabled=${!s.docPath.get()} @click=${() => p.copyPath()}>Copy path</button>
    </div>
    ${s.docError.get()
      ? html`<div class="doc-error"><div>Could not load \`PRIVACY_SECURITY.md\`.</div><div>${s.docError.get()}</div></div>`
      : html`<div class="doc-body" ${markdownInto(s.docText.get())} @click=${linkHandler(p)}></div>`}
  </div>`;
}

export function privacyTemplate(p) {
  const s = p.state;
  if (s.loading.get()) return html`<div class="loading">Loading…</div>`;
  if (s.docView.get()) return documentView(p);
  const failed = s.failedControl.get();
  const check = (name, checked, text, onChange) =>
    html`<label class=${classMap({ check: true, "save-failed": failed === name })}
      ><input type="checkbox" .checked=${live(checked)} aria-invalid=${failed === name ? "true" : "false"} @change=${(e) => onChange(e.target.checked)} />${text}</label
    >`;
  const field = (name, label, type, placeholder) =>
    html`<div class="field">
      <span class="p-label">${label}</span>
      <input
        class=${classMap({ "text-input": true, "save-failed": failed === name })}
        data-field=${name}
        type=${type}
        placeholder=${placeholder}
        autocomplete="off"
        spellcheck="false"
        .value=${live(s[name].get())}
        @input=${(e) => p.type(name, e.target.value)}
        @blur=${() => p.blur(name)}
      />
    </div>`;
  const profile = s.profile.get();
  return html`<div class="settings-card privacy-card">
    <div class="p-row">
      <span class="p-label">Privacy mode</span>
      ${check("privacy", s.privacy.get(), s.privacy.get() ? "On (Deepgram only)" : "Off", p.setPrivacy)}
    </div>
    <div class="p-row">
      <span class="p-label">Share anonymous usage data</span>
      ${check("share", s.share.get(), s.share.get() ? "On" : "Off", p.setShare)}
    </div>
    <div class="note">
      Lifecycle and dictation milestones only. Audio, dictated text, and dictionary terms are never shared. Privacy Mode always
      suppresses dictation milestones.
    </div>
    <div class="p-row">
      <span class="p-label">Compliance</span>
      <select class=${classMap({ mic: true, profile: true, "save-failed": failed === "profile" })} @change=${(e) => p.setProfile(e.target.value)}>
        ${COMPLIANCE_PROFILES.map((id) => html`<option .value=${id} ?selected=${id === profile}>${PROFILE_NAMES[id]}</option>`)}
        ${profile === UNREADABLE_PROFILE ? html`<option .value=${UNREADABLE_PROFILE} disabled selected>Unreadable (choose one)</option>` : nothing}
      </select>
    </div>
    ${profile === "customer_endpoint"
      ? html`${field("customerUrl", "Customer endpoint URL", "text", "https://speech.example.com/v1/listen")}
        ${field("customerToken", "Customer endpoint token (optional)", "password", "token...")}`
      : nothing}
    ${profile === "local_runtime"
      ? html`<div class="p-row">
          <span class="p-label">Local runtime</span>
          ${check("localRuntime", s.localRuntime.get(), "Enable bundled local runtime bridge", p.setLocalRuntime)}
        </div>`
      : nothing}
    ${profile === "custom" ? field("customEndpoint", "Custom Deepgram endpoint", "text", "https://api.deepgram.com") : nothing}
    <div class="p-row">
      <span class="p-label">Local history</span>
      ${check("history", s.history.get() === "keep_local", "Keep local history while privacy mode is on", p.setKeepHistory)}
    </div>
    <div class="p-row">
      <span class="p-label">Fallback mode</span>
      <span class="fixed">Per-run prompt (cloud once or cancel)</span>
    </div>
    <div class="p-row">
      <span class=${classMap({ message: true, good: s.good.get() })} role="status">${s.message.get()}</span>
      <button type="button" class="btn validate" @click=${() => p.validate()}>Validate route</button>
    </div>
    ${s.saveError.get() ? html`<div class="error-text save-error" role="alert">${s.saveError.get()}</div>` : nothing}
    <div class="note">${ROUTE_NOTE}</div>
    <div class="links">
      <a
        class="link"
        href=${DEEPGRAM_COMPLIANCE_URL}
        @click=${(e) => {
          e.preventDefault();
          p.openLink(DEEPGRAM_COMPLIANCE_URL);
        }}
        >Deepgram compliance</a
      >
      <a
        class="link doc-link"
        href="#"
        @click=${(e) => {
          e.preventDefault();
          p.showDocument();
        }}
        >PRIVACY_SECURITY.md</a
      >
    </div>
  </div>`;
}

export async function mount(target) {
  useStyle(target.ownerDocument);
  const win = globalThis.window;
  const p = createPrivacyDialog({
    invoke: bridge.invoke,
    emit: bridge.emit,
    writeClipboard: (text) => win.navigator.clipboard.writeText(text),
    openUrl: (url) => windowApi.openUrl(url),
  });
  const mounted = await mountDialog(target, {
    shell: () => ({
      title: "Privacy & settings",
      subtitle: p.state.docView.get() ? "Internal privacy and security notes." : "Routing, retention, and privacy.",
      maxHeight: 460,
      autoClosePaused: p.state.loading.get(),
    }),
    content: () => privacyTemplate(p),
  });
  // A failed opening keeps "Loading…".
  await p.open().catch(() => {});
  return mounted;
}
