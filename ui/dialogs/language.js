// The language dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target, props) {
  const title = props.mode === "output" ? "Output language" : "Input language";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Search or choose a language", autoHeight: false }),
    content: () => nothing,
  });
}
