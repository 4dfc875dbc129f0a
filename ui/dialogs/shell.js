// The frame every dialog draws itself in: title bar with the close button, the scrolling body,
// and the behaviour of shell_logic.js wired to the real window, the page's events and its clocks.
//
// How a dialog is written (every dialog follows this):
//
//   export async function mount(target, props) {
//     const state = signal(...);                          // the dialog's logic, in signals
//     mountDialogShell(target, {
//       shell: () => ({ title: "History", subtitle: "...", autoClosePaused: loading.get() }),
//       content: () => html`<div class="row">${state.get()}</div>`,
//     });
//   }
//
// `shell` and `content` read signals; the frame re-renders in the microtask after a change.

import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { classMap, html, nothing, ref, render } from "../lib/html.js";
import { effect } from "../lib/reactive.js";
import { applySavedTheme, openWithTheme } from "../lib/dialog_helpers.js";
import { createShellLogic } from "./shell_logic.js";

const STYLE_HREF = "./dialogs/dialogs.css";

function ensureStyle(doc) {
  if (doc.querySelector("link[data-dialog-style]")) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = STYLE_HREF;
  link.dataset.dialogStyle = "";
  doc.head.append(link);
}

/** The shell's markup for `p` (the shell properties) around `content`. */
export function shellTemplate(p, content, { pulse, onClose, onHeadPress, onEnter, onLeave, refs }) {
  return html`<section
    class=${classMap({ "dialog-card": true, "snap-pulse": pulse, "no-auto-height": !p.autoHeight })}
    role="dialog"
    aria-modal="true"
    aria-label=${p.title}
    tabindex="-1"
    @pointerenter=${onEnter}
    @pointerleave=${onLeave}
  >
    <header class="dialog-head" title="Drag to move" ${ref(refs.head)} @pointerdown=${onHeadPress}>
      <div class="dialog-heading">
        <div class="dialog-title">${p.title}</div>
        ${p.subtitle ? html`<div class="dialog-sub">${p.subtitle}</div>` : nothing}
      </div>
      <button
        type="button"
        class="dialog-close"
        title="Close"
        aria-label="Close"
        @pointerdown=${(ev) => ev.stopPropagation()}
        @click=${onClose}
      >
        ✕
      </button>
    </header>
    <div class="dialog-body" ${ref(refs.body)}>
      <div class=${p.autoHeight ? "dialog-content" : "dialog-content fill"} ${ref(refs.content)}>${content}</div>
    </div>
  </section>`;
}

const px = (v) => Number.parseFloat(v) || 0;

/**
 * Renders a dialog inside the shell into `target` and starts the shell's behaviour.
 *   shell()    the shell properties (title required; see SHELL_DEFAULTS)
 *   content()  the dialog's template
 *   env        for tests: {win, listen, emit, timers, now, requestFrame, context, dock}
 * Answers {logic, dispose()}.
 */
export function mountDialogShell(target, { shell, content }, env = {}) {
  const doc = target.ownerDocument;
  const win = globalThis.window;
  ensureStyle(doc);
  const context = env.context ?? win.__QUILLORIN_DIALOG__ ?? {};
  const refs = { head: { value: null }, body: { value: null }, content: { value: null } };
  const current = env.win ?? windowApi.getCurrentWindow();
  const logic = createShellLogic({
    label: context.label ?? current.label,
    placement: context.placement,
    dock: env.dock !== undefined ? env.dock : (win.__QUILLORIN_DOCK__ ?? null),
    win: current,
    listen: env.listen ?? bridge.listen,
    emit: env.emit ?? bridge.emit,
    timers: env.timers ?? { setTimeout: (f, ms) => win.setTimeout(f, ms), clearTimeout: (id) => win.clearTimeout(id) },
    now: env.now ?? (() => win.performance.now()),
    requestFrame: env.requestFrame ?? ((fn) => win.requestAnimationFrame(fn)),
    applyTheme: (payload) => applySavedTheme(doc.documentElement, payload),
    measureContent: () => {
      const body = refs.body.value;
      const style = body ? win.getComputedStyle(body) : null;
      return {
        head: refs.head.value?.getBoundingClientRect().height ?? 0,
        padTop: px(style?.paddingTop),
        padBottom: px(style?.paddingBottom),
        content: refs.content.value?.getBoundingClientRect().height ?? 0,
      };
    },
  });

  const handlers = {
    onClose: (ev) => {
      ev.stopPropagation();
      logic.close();
    },
    onHeadPress: (ev) => {
      if (ev.button !== 0 || ev.target.closest?.("button")) return;
      logic.onHeadPress(0);
    },
    onEnter: () => logic.onPointerEnter(),
    onLeave: () => logic.onPointerLeave(),
    refs,
  };

  const stops = [];
  let disposed = false;
  const started = logic.start();
  stops.push(
    effect(() => {
      const p = { ...logic.props(), ...shell() };
      logic.setProps(p);
      render(shellTemplate(logic.props(), content(), { ...handlers, pulse: logic.pulse.get() }), target);
      logic.requestMeasure();
    }),
  );

  const onKey = (ev) => {
    if (logic.onKey(ev.key)) ev.preventDefault();
  };
  const onActivity = () => logic.onActivity();
  win.addEventListener("keydown", onKey);
  for (const name of ["pointerdown", "wheel", "scroll"]) win.addEventListener(name, onActivity, { capture: true, passive: true });

  let observer = null;
  started.then(async () => {
    await new Promise((resolve) => (env.requestFrame ?? ((fn) => win.requestAnimationFrame(fn)))(resolve));
    if (disposed) return;
    await logic.measure();
    await logic.afterRender();
    if (disposed || !logic.props().autoHeight || typeof win.ResizeObserver !== "function") return;
    observer = new win.ResizeObserver(() => logic.requestMeasure());
    if (refs.content.value) observer.observe(refs.content.value);
  });

  return {
    logic,
    started,
    dispose() {
      disposed = true;
      for (const stop of stops) stop();
      observer?.disconnect();
      win.removeEventListener("keydown", onKey);
      for (const name of ["pointerdown", "wheel", "scroll"]) win.removeEventListener(name, onActivity, { capture: true });
      logic.dispose();
    },
  };
}

/**
 * The opening of a dialog page: the theme from the stored configuration (a failure keeps the
 * style sheet's defaults), then the shell around `content`. Answers what mountDialogShell does.
 * With `themed` false the page themes itself.
 */
export async function mountDialog(target, frame, { themed = true } = {}) {
  if (themed) {
    try {
      await openWithTheme(bridge.invoke, target.ownerDocument.documentElement);
    } catch {
      // the style sheet's default colours stay
    }
  }
  const mounted = mountDialogShell(target, frame);
  globalThis.window.addEventListener("pagehide", () => mounted.dispose(), { once: true });
  return mounted;
}
