// Stand-in for the floating bar until its view is built: it says so, and nothing else.

/** Renders the stand-in line. */
export function mount(target) {
  const line = target.ownerDocument.createElement("div");
  line.className = "bar-pending";
  line.textContent = "Quillorin: the floating bar is not built yet.";
  target.replaceChildren(line);
}
