// The floating bar's DOM: it renders the look computed by look.js and forwards pointer input to
// the callbacks it is given. It holds no rules of its own.

import { effect } from "../lib/reactive.js";
import { barLook } from "./look.js";

function el(doc, tag, className, attrs = {}) {
  const e = doc.createElement(tag);
  if (className) e.className = className;
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function orb(doc, active, handlers) {
  const b = el(doc, "button", active ? "rec-toggle active" : "rec-toggle", {
    type: "button",
    title: active ? "Click to stop dictation" : "Click to start dictation",
    "aria-label": active ? "Stop dictation" : "Start dictation",
    "aria-pressed": active ? "true" : "false",
  });
  b.append(el(doc, "span", "rec-ring"), el(doc, "span", "rec-core"));
  b.addEventListener("pointerdown", (ev) => {
    ev.stopPropagation();
    if (ev.button === 0) handlers.onOrbPointerDown(0);
  });
  b.addEventListener("mousedown", (ev) => ev.stopPropagation());
  b.addEventListener("click", (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    handlers.onOrbClick();
  });
  return b;
}

/**
 * Renders the bar into `target`.
 *   inputs()      the look inputs (reads reactive values, so the view follows them)
 *   statusText    the reactive status line
 *   meterHeights  a reactive list of 72 heights
 *   statusWidth   a reactive number (--status-bar-width)
 *   handlers      {onOrbPointerDown, onOrbClick, onBarPointerDown(ev), onGear, onHover(bool)}
 * Answers {measure(text) -> width, dispose()}.
 */
export function renderBar(target, { inputs, statusText, meterHeights, statusWidth, handlers }) {
  const doc = target.ownerDocument;
  const root = el(doc, "div", "root");
  const panels = el(doc, "div", "panel-slot");
  const bar = el(doc, "div", "bar");
  const indicator = el(doc, "div", "indicator");
  const gear = el(doc, "button", "gear", { type: "button", title: "Settings", "aria-label": "Settings" });
  gear.textContent = "⚙️";
  const measureEl = el(doc, "div", "hint status-measure");
  bar.append(indicator, gear);
  root.append(panels, bar, measureEl);
  target.replaceChildren(root);

  bar.addEventListener("pointerenter", () => handlers.onHover(true));
  bar.addEventListener("pointerleave", () => handlers.onHover(false));
  bar.addEventListener("pointerdown", (ev) => {
    if (ev.button !== 0) return;
    if (ev.target.closest?.("button, select, input")) return;
    handlers.onBarPointerDown(ev);
  });
  gear.addEventListener("click", (ev) => {
    ev.stopPropagation();
    handlers.onGear();
  });

  let shownKind = null;
  const meter = el(doc, "div", "level-meter");
  const bars = Array.from({ length: 72 }, () => el(doc, "span"));
  meter.append(...bars);
  const hint = el(doc, "span", "hint");
  const badge = el(doc, "span", "privacy-badge", { title: "AI rewrite is off", "aria-hidden": "true" });

  const stops = [
    effect(() => {
      const look = barLook(inputs());
      bar.className = ["bar", ...look.barClasses].join(" ");
      gear.className = ["gear", ...look.gearClasses].join(" ");
      root.className = ["root", ...look.rootClasses].join(" ");
      if (look.indicator !== shownKind) {
        shownKind = look.indicator;
        const parts = [];
        const [first, extra] = look.indicator.split("+");
        if (first === "orb-start") parts.push(orb(doc, false, handlers));
        else if (first === "orb-stop") parts.push(orb(doc, true, handlers));
        else if (first === "spinner") parts.push(el(doc, "span", "spinner"));
        else parts.push(el(doc, "span", `dot ${first}`));
        if (extra === "meter") parts.push(meter);
        if (look.hint) parts.push(hint);
        indicator.replaceChildren(...parts);
      }
      if (look.badgeShown) {
        if (badge.parentNode !== indicator) indicator.append(badge);
      } else if (badge.parentNode) {
        badge.remove();
      }
    }),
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
      bar.style.setProperty("--status-bar-width", `${statusWidth.get()}px`);
    }),
  ];

  return {
    root,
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
