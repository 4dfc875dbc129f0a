// The floating bar's DOM: it renders the look computed by look.js and forwards pointer input to
// the callbacks it is given. It holds no rules of its own.
//
// The level meter, the status hint and the measuring element are kept as elements of their own
// and placed into the template: the meter's heights change every frame and go through the CSSOM
// (the pages' policy blocks style attributes), and the measuring element's text is written
// directly while the page measures.

import { html, nothing, ref, render } from "../lib/html.js";
import { effect } from "../lib/reactive.js";
import { barLook } from "./look.js";

function el(doc, tag, className) {
  const e = doc.createElement(tag);
  if (className) e.className = className;
  return e;
}

function orb(active, handlers) {
  return html`<button
    type="button"
    class=${active ? "rec-toggle active" : "rec-toggle"}
    title=${active ? "Click to stop dictation" : "Click to start dictation"}
    aria-label=${active ? "Stop dictation" : "Start dictation"}
    aria-pressed=${active ? "true" : "false"}
    @pointerdown=${(ev) => {
      ev.stopPropagation();
      if (ev.button === 0) handlers.onOrbPointerDown(0);
    }}
    @mousedown=${(ev) => ev.stopPropagation()}
    @click=${(ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      handlers.onOrbClick();
    }}
  ><span class="rec-ring"></span><span class="rec-core"></span></button>`;
}

function indicatorFirst(kind, handlers) {
  if (kind === "orb-start") return orb(false, handlers);
  if (kind === "orb-stop") return orb(true, handlers);
  if (kind === "spinner") return html`<span class="spinner"></span>`;
  return html`<span class=${`dot ${kind}`}></span>`;
}

/**
 * Renders the bar into `target`.
 *   inputs()      the look inputs (reads reactive values, so the view follows them)
 *   statusText    the reactive status line
 *   meterHeights  a reactive list of 72 heights
 *   statusWidth   a reactive number (--status-bar-width)
 *   panel()       the inline panel's template, or nothing (reads reactive values)
 *   handlers      {onOrbPointerDown, onOrbClick, onBarPointerDown(ev), onGear, onHover(bool),
 *                  onContextMenu}
 *   requestFrame(fn), cancelFrame(id)   the display's next frame (the window's by default)
 * Answers {measure(text) -> width, dispose()}.
 */
export function renderBar(
  target,
  { inputs, statusText, meterHeights, statusWidth, handlers, panel = () => nothing, requestFrame, cancelFrame },
) {
  const doc = target.ownerDocument;
  const win = doc.defaultView;
  const nextFrame = requestFrame ?? ((fn) => win.requestAnimationFrame(fn));
  const dropFrame = cancelFrame ?? ((id) => win.cancelAnimationFrame(id));
  const meter = el(doc, "div", "level-meter");
  const bars = Array.from({ length: 72 }, () => el(doc, "span"));
  meter.append(...bars);
  const hint = el(doc, "span", "hint");
  // The status line is the bar's one text: a screen reader hears it change.
  hint.setAttribute("role", "status");
  const measureEl = el(doc, "div", "hint status-measure");
  const barRef = { value: null };

  const onBarPointerDown = (ev) => {
    if (ev.button !== 0) return;
    if (ev.target.closest?.("button, select, input")) return;
    handlers.onBarPointerDown(ev);
  };
  const onContextMenu = (ev) => {
    ev.preventDefault();
    handlers.onContextMenu?.();
  };
  const onGear = (ev) => {
    ev.stopPropagation();
    handlers.onGear();
  };

  const template = (look, panelContent) => {
    const [first, extra] = look.indicator.split("+");
    return html`<div class=${["root", ...look.rootClasses].join(" ")}><div class="panel-slot">${panelContent}</div><div
        class=${["bar", ...look.barClasses].join(" ")}
        ${ref(barRef)}
        @pointerenter=${() => handlers.onHover(true)}
        @pointerleave=${() => handlers.onHover(false)}
        @pointerdown=${onBarPointerDown}
        @contextmenu=${onContextMenu}
      ><div class="indicator">${indicatorFirst(first, handlers)}${extra === "meter" ? meter : nothing}${look.hint ? hint : nothing}${look.badgeShown
            ? html`<span class="privacy-badge" title="AI rewrite is off" aria-hidden="true"></span>`
            : nothing}</div><button
          type="button"
          class=${["gear", ...look.gearClasses].join(" ")}
          title="Settings"
          aria-label="Settings"
          @click=${onGear}
        >⚙️</button></div>${measureEl}</div>`;
  };

  // The look and the status line reach the DOM at the next display frame, once for every change
  // before it. Written at once, a change made as a call leaves (a run's stage) had the web
  // process lay out and paint the bar there and then, and the call's answer, often back within a
  // millisecond, waited for that paint before the page could make the next call.
  let shown = null; // {look, panel, text}: what the next frame writes
  let frame = null;
  // Until the effects below have run once, a change is written at once: the caller finds the
  // bar's root and its status line in the DOM.
  let deferring = false;
  const write = (change) => {
    if (change.look) render(template(change.look, change.panel), target);
    if (change.text !== undefined) {
      hint.textContent = change.text;
      measureEl.textContent = change.text;
    }
  };
  const paint = () => {
    frame = null;
    const change = shown;
    shown = null;
    write(change);
  };
  const show = (change) => {
    if (!deferring) return write(change);
    shown = { ...shown, ...change };
    if (frame === null) frame = nextFrame(paint);
  };

  target.replaceChildren();
  const stops = [
    effect(() => show({ look: barLook(inputs()), panel: panel() })),
    effect(() => show({ text: statusText.get() })),
    effect(() => {
      const heights = meterHeights.get();
      for (let i = 0; i < bars.length; i++) bars[i].style.height = `${heights[i] ?? 2}px`;
    }),
    effect(() => {
      const width = statusWidth.get();
      barRef.value?.style.setProperty("--status-bar-width", `${width}px`);
    }),
  ];
  deferring = true;

  return {
    root: target.querySelector(".root"),
    /** Rendered width of a status text in the hint's font (0 when the page cannot lay it out). */
    measure(text) {
      measureEl.textContent = text;
      return measureEl.getBoundingClientRect?.().width ?? 0;
    },
    dispose() {
      for (const stop of stops) stop();
      if (frame !== null) dropFrame(frame);
      frame = null;
    },
  };
}
