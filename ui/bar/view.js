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
 * Answers {measure(text) -> width, dispose()}.
 */
export function renderBar(target, { inputs, statusText, meterHeights, statusWidth, handlers, panel = () => nothing }) {
  const doc = target.ownerDocument;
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

  target.replaceChildren();
  const stops = [
    effect(() => render(template(barLook(inputs()), panel()), target)),
    effect(() => {
      const text = statusText.get();
      hint.textContent = text;
      measureEl.textContent = text;
    }),
    effect(() => {
      const heights = meterHeights.get();
      for (let i = 0; i < bars.length; i++) bars[i].style.height = `${heights[i] ?? 2}px`;
    }),
    effect(() => {
      const width = statusWidth.get();
      barRef.value?.style.setProperty("--status-bar-width", `${width}px`);
    }),
  ];

  return {
    root: target.querySelector(".root"),
    /** Rendered width of a status text in the hint's font (0 when the page cannot lay it out). */
    measure(text) {
      measureEl.textContent = text;
      return measureEl.getBoundingClientRect?.().width ?? 0;
    },
    dispose() {
      for (const stop of stops) stop();
    },
  };
}
